"""Agent: the order of the identifier comparisons that link a selector to its
children, the comparison itself, keyword calls of every operation and what
stays done when a telemetry event fails."""

import networkx as nx
import pytest

from korvantis.agent.agent import Agent


@pytest.fixture
def agent(quiet, id_fakes):
    return Agent(id_fakes.Runtime(), {})


def test_children_are_matched_node_id_first_over_every_node(agent, id_fakes):
    calls = agent.runtime.calls
    for name in ("a", "b"):
        agent.add_skill(id_fakes.Child(name, calls))
    calls.clear()
    agent.add_selector_skill(id_fakes.Child("p"),
                             [id_fakes.Child("b", calls), id_fakes.Child("a", calls)])
    # for each child, every node in insertion order (the selector node
    # included): the node's identifier, then the child's
    walk = lambda child: [("node", "a"), ("child", child), ("node", "b"), ("child", child),
                          ("node", "selector"), ("child", child)]
    assert calls == walk("b") + walk("a")
    a, b, selector = list(agent.graph.nodes)
    assert list(agent.graph.successors(selector)) == [b, a]


class Never:
    """An identifier that is equal to nothing, itself included."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __str__(self):
        return "never"


@pytest.mark.parametrize("make_id", [lambda: float("nan"), Never], ids=["nan", "never-equal"])
def test_children_are_matched_with_equality_not_identity(agent, id_fakes, make_id):
    shared = make_id()
    agent.graph.add_node(id_fakes.Node(shared))
    with pytest.raises(Exception) as err:
        agent.add_selector_skill(id_fakes.Child("p"), [id_fakes.Child(shared)])
    assert type(err.value) is Exception
    assert str(err.value).startswith("Couldn't find child skill `")
    assert agent.graph.number_of_edges() == 0


def test_every_operation_takes_its_parameters_by_keyword(quiet, id_fakes):
    runtime = id_fakes.Runtime()
    config = {}
    agent = Agent(runtime=runtime, config=config)
    assert agent.config is config and agent.runtime is runtime
    agent.add_skill(skill=id_fakes.Child("a"))
    agent.add_skill(skill=id_fakes.Child("b"))
    agent.add_selector_skill(parent_skill=id_fakes.Child("p"),
                             children_skills=[id_fakes.Child("a"), id_fakes.Child("b")],
                             fixed_order=True, repeat=True)
    loose_parent, loose_child = id_fakes.Node("u"), id_fakes.Node("v")
    agent.add_edge(child_skill=loose_child, parent_skill=loose_parent)
    assert (loose_parent, loose_child) in agent.graph.edges
    agent.demo_all_skills(save_directory="out")
    agent.generate_training_order()
    assert agent.validate_graph() is False  # two components
    agent.train(train_iters=3)
    assert quiet["korvantis.agent.agent"].calls[-2][1:] == (
        "agent_train_done", {"id": agent.id, "iterations": 3})


@pytest.mark.parametrize("call, kwargs", [
    (Agent.add_skill, {"skil": None}),
    (Agent.add_edge, {"parent_skill": None, "child": None}),
    (Agent.add_selector_skill, {"parent_skill": None, "children_skills": [], "order": True}),
    (Agent.demo_all_skills, {"directory": "x"}),
    (Agent.train, {"iters": 1}),
])
def test_unknown_keywords_are_type_errors(agent, call, kwargs):
    with pytest.raises(TypeError):
        call(agent, **kwargs)


def test_failed_creation_event_comes_after_every_attribute(monkeypatch, quiet, id_fakes):
    def refuse(event, properties):
        raise RuntimeError("telemetry down")

    monkeypatch.setattr(quiet["korvantis.agent.agent"], "track", refuse)
    agent = Agent.__new__(Agent)
    with pytest.raises(RuntimeError, match="telemetry down"):
        agent.__init__(id_fakes.Runtime(), {})
    assert list(vars(agent)) == ["id", "runtime", "config", "graph", "skill_training_order",
                                 "server", "client"]


def test_failed_start_event_leaves_the_graph_unfrozen(monkeypatch, agent, quiet, id_fakes):
    def refuse(event, properties):
        raise RuntimeError("telemetry down")

    agent.add_skill(id_fakes.Child("a"))
    recorder = quiet["korvantis.agent.agent"]
    recorder.calls.clear()
    monkeypatch.setattr(recorder, "track", refuse)
    with pytest.raises(RuntimeError, match="telemetry down"):
        agent.train()
    assert not nx.is_frozen(agent.graph)
    assert recorder.calls == []  # not even "Start training!"
