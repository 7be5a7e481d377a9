"""Agent: module shape, construction, graph assembly through the runtime and
demonstrations."""

import collections
import importlib.machinery
import uuid

import networkx as nx
import pytest

from korvantis.agent.skill.freepicker import Freepicker
from korvantis.agent.skill.rotapicker import Rotapicker
from korvantis.agent.skill.skill import Skill

TYPE_ERROR = "Argument 'config' has incorrect type (expected dict, got {})"
MISSING_CHILD = "Couldn't find child skill `{}`, did you make sure to add it with agent.add_skill?"


# ------------------------------------------------------------------ module and class


def test_module_globals_in_binding_order(agent_module):
    assert agent_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    names = [name for name in vars(agent_module) if not name.startswith("__")]
    assert names == ["uuid", "logger_util", "telemetry_util", "nx", "Abilitykind", "Rotapicker",
                     "Skill", "Freepicker", "logger", "telemetry", "Agent"]
    assert agent_module.nx is nx
    assert agent_module.Skill is Skill
    assert agent_module.Rotapicker is Rotapicker and agent_module.Freepicker is Freepicker
    assert agent_module.logger.name == "korvantis.agent.agent"
    assert agent_module.telemetry.name == "korvantis.agent.agent"


def test_agent_is_a_plain_class_with_its_operations_in_order(agent_module):
    Agent = agent_module.Agent
    assert str(Agent) == "<class 'korvantis.agent.agent.Agent'>"
    assert Agent.__bases__ == (object,)
    operations = [name for name, value in vars(Agent).items() if callable(value)]
    assert operations == ["__init__", "add_skill", "add_edge", "add_selector_skill", "train",
                          "generate_training_order", "validate_graph", "demo_all_skills"]
    assert Agent.add_selector_skill.__annotations__ == {
        "parent_skill": "Skill", "fixed_order": "bool", "return": "None"}


# ------------------------------------------------------------------ construction


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("bad, type_name", [
    (None, "NoneType"),
    ([], "list"),
    (DictSubclass(), "DictSubclass"),
    (collections.OrderedDict(), "collections.OrderedDict"),
])
def test_config_must_be_exactly_a_dict(agent_module, runtime, journal, bad, type_name):
    with pytest.raises(TypeError) as err:
        agent_module.Agent(runtime, bad)
    assert str(err.value) == TYPE_ERROR.format(type_name)
    assert journal == []  # no event


def test_new_agent(agent_module, runtime, journal):
    config = {}
    made = agent_module.Agent(runtime, config=config)
    assert list(vars(made)) == ["id", "runtime", "config", "graph", "skill_training_order",
                                "server", "client"]
    assert isinstance(made.id, uuid.UUID) and made.id.version == 4
    assert made.runtime is runtime and made.config is config
    assert type(made.graph) is nx.DiGraph
    assert made.graph.number_of_nodes() == 0 and made.graph.number_of_edges() == 0
    assert made.skill_training_order == []
    assert made.server is None and made.client is None
    assert journal == [("track", "agent_created", {"id": made.id, "config": config})]
    event = journal[0][2]
    assert list(event) == ["id", "config"]
    assert event["id"] is made.id and event["config"] is config


def test_runtime_is_not_tested_and_ids_differ(agent_module, journal):
    one = agent_module.Agent(None, {"a": 1})
    two = agent_module.Agent(object(), {})
    assert one.id != two.id


def test_wrong_argument_count_is_a_type_error(agent_module, runtime):
    with pytest.raises(TypeError):
        agent_module.Agent(runtime)
    with pytest.raises(TypeError):
        agent_module.Agent(runtime, {}, {})


# ------------------------------------------------------------------ add_skill


def test_add_skill_hands_the_class_and_the_skill_values_to_the_runtime(agent, journal, fakes):
    first, second = object(), object()
    skill = fakes.CallerSkill("walk", scenarios=[first, second], trainable=False)
    assert agent.add_skill(skill) is None
    assert skill.used == ["get_id", "get_reward_func", "is_trainable"]
    [(cls, args)] = journal.of("create_actor")
    assert cls is Skill
    assert args == ("walk", skill.reward_func, False)
    [node] = list(agent.graph.nodes)
    assert node.id == "walk" and skill not in agent.graph
    assert node.scenarios == [first, second]
    assert node.scenarios[0] is first and node.scenarios[1] is second
    assert skill.scenarios == [first, second]  # the skill is left as it was


def test_add_skill_without_scenarios_and_twice(agent, journal, fakes):
    skill = fakes.CallerSkill("walk")
    agent.add_skill(skill)
    agent.add_skill(skill)
    assert len(journal.of("create_actor")) == 2
    nodes = list(agent.graph.nodes)
    assert len(nodes) == 2 and nodes[0] is not nodes[1]
    assert all(node.scenarios == [] for node in nodes)


def test_add_skill_steps_done_before_a_failure_stay_done(agent, fakes):
    class Refusing:
        def add_scenario(self, scenario):
            raise RuntimeError("no room")

        def get_id(self):
            return "x"

    agent.runtime.create_actor = lambda *args: Refusing()
    with pytest.raises(RuntimeError, match="no room"):
        agent.add_skill(fakes.CallerSkill("x", scenarios=[object()]))
    assert agent.graph.number_of_nodes() == 0


def test_add_skill_with_a_runtime_that_cannot_make_actors(agent_module, journal, fakes):
    agent = agent_module.Agent(object(), {})
    skill = fakes.CallerSkill("x")
    with pytest.raises(AttributeError):
        agent.add_skill(skill)
    assert skill.used == []  # the runtime's operation is looked up first


def test_unusable_node_fails_in_the_graph_library(agent):
    agent.runtime.create_actor = lambda *args: None
    with pytest.raises(ValueError):
        agent.add_skill(Skill("x", None))
    assert agent.graph.number_of_nodes() == 0


# ------------------------------------------------------------------ add_edge


def test_add_edge_adds_unknown_objects_as_nodes(agent):
    parent, child = object(), object()
    assert agent.add_edge(parent, child) is None
    assert list(agent.graph.nodes) == [parent, child]
    assert list(agent.graph.edges) == [(parent, child)]


# ------------------------------------------------------------------ add_selector_skill


@pytest.mark.parametrize("kwargs, expected", [
    ({}, Freepicker),
    ({"fixed_order": True}, Rotapicker),
    ({"fixed_order": 1}, Rotapicker),
    ({"fixed_order": "yes"}, Rotapicker),
    ({"fixed_order": [0]}, Rotapicker),
    ({"fixed_order": False}, Freepicker),
    ({"fixed_order": None}, Freepicker),
    ({"fixed_order": 0}, Freepicker),
    ({"fixed_order": ""}, Freepicker),
])
def test_selector_class_follows_the_truth_of_fixed_order(agent, journal, fakes, kwargs,
                                                          expected):
    agent.add_selector_skill(fakes.CallerSkill("parent"), [], **kwargs)
    [(cls, args)] = journal.of("create_actor")
    assert cls is expected


def test_selector_arguments_and_scenarios(agent, journal, fakes):
    scenario = object()
    parent = fakes.CallerSkill("parent", scenarios=[scenario])
    children = []
    repeat = object()
    assert agent.add_selector_skill(parent, children, True, repeat) is None
    [(cls, args)] = journal.of("create_actor")
    assert args[0] is parent and args[1] is children and args[2] is repeat
    [node] = list(agent.graph.nodes)
    assert node.scenarios == [scenario]
    assert agent.graph.number_of_edges() == 0  # no children, no edges, no error
    assert parent.used == []  # only its scenarios are read

    journal.clear()
    agent.add_selector_skill(parent, children)
    assert journal.of("create_actor")[0][1][2] is False  # repeat's default


def test_selector_links_every_node_with_the_child_identifier(agent, fakes):
    twins = fakes.build(agent, [fakes.Node("a"), fakes.Node("b"), fakes.Node("a", name="a2")])
    agent.add_selector_skill(fakes.CallerSkill("p"), [fakes.CallerSkill("a")])
    selector = list(agent.graph.nodes)[-1]
    nodes = list(agent.graph.nodes)
    assert set(agent.graph.successors(selector)) == {nodes[0], nodes[2]}
    assert twins["b"] not in set(agent.graph.successors(selector))


def test_child_with_the_selector_identifier_gives_a_self_loop(agent, fakes):
    agent.add_selector_skill(fakes.CallerSkill("p"), [fakes.CallerSkill("selector-1")])
    [selector] = list(agent.graph.nodes)
    assert list(agent.graph.edges) == [(selector, selector)]


def test_missing_child_raises_the_base_exception_and_keeps_earlier_edges(agent, fakes):
    nodes = fakes.build(agent, [fakes.Node("found")])
    later = fakes.CallerSkill("later")
    children = [fakes.CallerSkill("found"), fakes.CallerSkill("lost"), later]
    scenario = object()
    with pytest.raises(Exception) as err:
        agent.add_selector_skill(fakes.CallerSkill("p", scenarios=[scenario]), children)
    assert type(err.value) is Exception
    assert str(err.value) == MISSING_CHILD.format("lost")
    selector = list(agent.graph.nodes)[-1]
    assert selector.scenarios == [scenario]
    assert list(agent.graph.edges) == [(selector, nodes["found"])]
    assert later.used == []  # later children are not looked at


def test_missing_child_message_shows_the_identifier_as_text(agent, fakes):
    child_id = uuid.UUID(int=7)
    with pytest.raises(Exception) as err:
        agent.add_selector_skill(fakes.CallerSkill("p"), [fakes.CallerSkill(child_id)])
    assert str(err.value) == MISSING_CHILD.format(str(child_id))


def test_children_must_be_added_before_their_selector(agent, fakes):
    with pytest.raises(Exception, match="Couldn't find child skill `late`"):
        agent.add_selector_skill(fakes.CallerSkill("p"), [fakes.CallerSkill("late")])
    agent.add_skill(fakes.CallerSkill("late"))
    agent.add_selector_skill(fakes.CallerSkill("p"), [fakes.CallerSkill("late")])
    first_selector, late, second_selector = list(agent.graph.nodes)
    assert list(agent.graph.edges) == [(second_selector, late)]


# ------------------------------------------------------------------ demo_all_skills


@pytest.mark.parametrize("args, prefix", [
    ((), "~/videos/"),
    (("out",), "out/"),
    (("out/",), "out//"),
    (("",), "/"),
])
def test_demo_paths(agent, journal, fakes, args, prefix):
    fakes.build(agent, [fakes.Node("b"), fakes.Node(uuid.UUID(int=1))])
    assert agent.demo_all_skills(*args) is None
    nodes = list(agent.graph.nodes)
    assert journal == [
        ("create_demo", nodes[0], agent.config), ("demo", nodes[0], prefix + "b"),
        ("create_demo", nodes[1], agent.config),
        ("demo", nodes[1], prefix + "00000000-0000-0000-0000-000000000001"),
    ]
    assert journal[0][2] is agent.config


def test_demo_of_an_empty_graph_makes_no_call(agent, journal):
    agent.demo_all_skills()
    assert journal == []


def test_demo_directory_must_be_text(agent, journal, fakes):
    fakes.build(agent, [fakes.Node("b")])
    with pytest.raises(TypeError):
        agent.demo_all_skills(None)
    assert journal.kinds() == ["create_demo"]
