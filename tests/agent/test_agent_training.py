"""Agent: training order, graph validation and the training sequence."""

import networkx as nx
import pytest

from korvantis.agent.skill.abilitykind import Abilitykind
from korvantis.agent.skill.skill import Skill

ORDER = "skill training order: "


def names(order):
    return [[node.get_id() for node in batch] for batch in order]


def order_lines(journal):
    return [(message, tags) for message, tags in journal.of("log") if message.startswith(ORDER)]


# ------------------------------------------------------------------ generate_training_order


@pytest.mark.parametrize("nodes, edges, order, lines", [
    # fan-out: leaves first, the parent in a pass of its own
    ("PXY", [("P", "X"), ("P", "Y")], [["X", "Y"], ["P"]],
     ["X Y |||", "X Y |||P |||"]),
    # chain: one node per pass, no empty pass
    ("ABC", [("A", "B"), ("B", "C")], [["C"], ["B"], ["A"]],
     ["C |||", "C |||B |||", "C |||B |||A |||"]),
    # no edges: one batch in node order
    ("QRS", [], [["Q", "R", "S"]], ["Q R S |||"]),
    # a node joins only after everything reachable from it, not only its children
    ("ABCD", [("A", "B"), ("B", "C"), ("A", "D")], [["C", "D"], ["B"], ["A"]],
     ["C D |||", "C D |||B |||", "C D |||B |||A |||"]),
])
def test_training_order(agent, journal, fakes, nodes, edges, order, lines):
    fakes.build(agent, [fakes.Node(n) for n in nodes], edges)
    assert agent.generate_training_order() is None
    assert names(agent.skill_training_order) == order
    assert order_lines(journal) == [(ORDER + line, ["skill"]) for line in lines]


def test_order_holds_the_nodes_themselves_and_uses_their_names(agent, journal, fakes):
    nodes = fakes.build(agent, [fakes.Node("p", name=42), fakes.Node("x", name="walk")],
                        [("p", "x")])
    agent.generate_training_order()
    assert agent.skill_training_order == [[nodes["x"]], [nodes["p"]]]
    assert agent.skill_training_order[0][0] is nodes["x"]
    assert order_lines(journal)[-1][0] == ORDER + "walk |||42 |||"


def test_untrainable_nodes_are_never_ordered_and_hold_nothing_back(agent, fakes):
    fakes.build(agent, [fakes.Node("P"), fakes.Node("c", trainable=False)], [("P", "c")])
    agent.generate_training_order()
    assert names(agent.skill_training_order) == [["P"]]


def test_all_untrainable_gives_an_empty_order_and_no_line(agent, journal, fakes):
    fakes.build(agent, [fakes.Node("a", trainable=False), fakes.Node("b", trainable=0)])
    agent.generate_training_order()
    assert agent.skill_training_order == []
    assert journal == []


def test_cycles_and_what_reaches_them_are_never_ordered(agent, fakes):
    fakes.build(agent, [fakes.Node(n) for n in "ABCL"],
                [("A", "B"), ("B", "A"), ("C", "A"), ("C", "L")])
    agent.generate_training_order()
    assert names(agent.skill_training_order) == [["L"]]


def test_order_is_rebuilt_from_scratch_each_time(agent, journal, fakes):
    fakes.build(agent, [fakes.Node(n) for n in "PX"], [("P", "X")])
    agent.skill_training_order = [["stale"]]
    agent.generate_training_order()
    first, first_lines = agent.skill_training_order, order_lines(journal)
    agent.generate_training_order()
    assert agent.skill_training_order is not first
    assert names(agent.skill_training_order) == names(first) == [["X"], ["P"]]
    assert order_lines(journal) == first_lines * 2


def test_empty_graph_order(agent, journal):
    agent.generate_training_order()
    assert agent.skill_training_order == [] and journal == []


# ------------------------------------------------------------------ validate_graph


@pytest.mark.parametrize("nodes, edges, expected", [
    # a selector with two leaves: weakly (not strongly) connected, one root
    ("PXY", [("P", "X"), ("P", "Y")], True),
    # a node with exactly one successor
    ("PX", [("P", "X")], False),
    # two parents sharing two leaves: edges are not nodes - 1
    ("ABXY", [("A", "X"), ("A", "Y"), ("B", "X"), ("B", "Y")], False),
    # two components
    ("PXYZ", [("P", "X"), ("P", "Y")], False),
    ("A", [], True),
    # a self-loop is the one successor of its node
    ("A", [("A", "A")], False),
])
def test_validate_graph(agent, fakes, nodes, edges, expected):
    fakes.build(agent, [fakes.Node(n) for n in nodes], edges)
    agent.generate_training_order()
    assert agent.validate_graph() is expected


def test_validation_reads_the_order_as_it_stands(agent, fakes):
    fakes.build(agent, [fakes.Node("A")])
    assert agent.validate_graph() is False  # nothing ordered yet
    assert agent.skill_training_order == []  # and validation does not order
    agent.generate_training_order()
    assert agent.validate_graph() is True


def test_validation_skips_untrainable_nodes_when_checking_the_order(agent, fakes):
    fakes.build(agent, [fakes.Node("A", trainable=False)])
    assert agent.validate_graph() is True


def test_validation_collects_one_identifier_per_edge(agent, fakes):
    calls = []

    class Counting(fakes.Node):
        def get_id(self):
            calls.append(self.id)
            return self.id

    nodes = [Counting(n) for n in "PXY"]
    fakes.build(agent, nodes, [("P", "X"), ("P", "Y")])
    agent.validate_graph()
    assert sorted(calls) == ["X", "Y"]


def test_empty_graph_fails_validation_with_the_null_graph_error(agent):
    with pytest.raises(nx.NetworkXPointlessConcept):
        agent.validate_graph()


# ------------------------------------------------------------------ train


def test_train_sequence(agent, journal, fakes):
    nodes = fakes.build(agent, [fakes.Node(n) for n in "PXY"], [("P", "X"), ("P", "Y")])
    P, X, Y = nodes["P"], nodes["X"], nodes["Y"]
    config = agent.config
    assert agent.train(5) is None
    assert journal == [
        ("track", "agent_train_started", {"id": agent.id}),
        ("log", "Start training!", ["skill"]),
        ("log", ORDER + "X Y |||", ["skill"]),
        ("log", ORDER + "X Y |||P |||", ["skill"]),
        ("log", "Training skill", ["skill", "X"]),
        ("create_trainer", X, config, {}),
        ("train", X, 5),
        ("log", "Training skill", ["skill", "Y"]),
        ("create_trainer", Y, config, {}),
        ("train", Y, 5),
        ("log", "Training skill", ["skill", "P"]),
        ("log", "Training selector skill!", ["skill", "P"]),
        ("create_trainer", P, config, {"type": Abilitykind.SELECTOR}),
        ("train", P, 5),
        ("track", "agent_train_done", {"id": agent.id, "iterations": 5}),
        ("log", "Training done!", ["skill", "P"]),
    ]
    assert all(entry[2] is config for entry in journal if entry[0] == "create_trainer")
    done = journal[-2][2]
    assert list(done) == ["id", "iterations"] and done["id"] is agent.id
    assert nx.is_frozen(agent.graph)


def test_train_kind_follows_the_graph(agent, journal, fakes):
    fakes.build(agent, [fakes.Node("A"), fakes.Node("B"), fakes.Node("C"),
                        fakes.Node("P"), fakes.Node("c", trainable=False)],
                [("A", "B"), ("B", "C"), ("P", "c")])
    agent.train()
    kinds = [(node.id, kwargs) for node, config, kwargs in journal.of("create_trainer")]
    selector = {"type": Abilitykind.SELECTOR}
    assert kinds == [("C", {}), ("P", selector), ("B", selector), ("A", selector)]
    assert [iters for node, iters in journal.of("train")] == [1000] * 4


def test_train_with_nothing_ordered(agent, journal, fakes):
    fakes.build(agent, [fakes.Node("a", trainable=False)])
    agent.train(3)
    assert journal.of("create_trainer") == []
    assert journal[-2:] == [
        ("track", "agent_train_done", {"id": agent.id, "iterations": 3}),
        ("log", "Training done!", ["skill"]),
    ]


def test_train_on_an_empty_graph_fails_after_freezing(agent, journal):
    with pytest.raises(nx.NetworkXPointlessConcept):
        agent.train()
    assert journal == [("track", "agent_train_started", {"id": agent.id}),
                       ("log", "Start training!", ["skill"])]
    assert nx.is_frozen(agent.graph)


def test_train_iterations_are_passed_untested(agent, journal, fakes):
    fakes.build(agent, [fakes.Node("a")])
    marker = object()
    agent.train(train_iters=marker)
    assert journal.of("train")[0][1] is marker
    assert journal.of("track")[-1][1]["iterations"] is marker


def test_graph_is_frozen_for_good_and_training_can_run_again(agent, journal, fakes):
    fakes.build(agent, [fakes.Node(n) for n in "PXY"], [("P", "X"), ("P", "Y")])
    agent.train(2)
    first_trainers = journal.of("create_trainer")

    with pytest.raises(nx.NetworkXError, match="Frozen graph"):
        agent.add_edge(fakes.Node("u"), fakes.Node("v"))
    journal.clear()
    scenario = object()
    with pytest.raises(nx.NetworkXError, match="Frozen graph"):
        agent.add_skill(fakes.CallerSkill("late", scenarios=[scenario]))
    [(cls, args)] = journal.of("create_actor")  # the node was made and given its scenarios
    assert cls is Skill
    with pytest.raises(nx.NetworkXError, match="Frozen graph"):
        agent.add_selector_skill(fakes.CallerSkill("p"), [])
    assert agent.graph.number_of_nodes() == 3

    journal.clear()
    agent.train(2)
    assert journal.of("create_trainer") == first_trainers
    assert journal.kinds()[-2:] == ["track", "log"]


def test_a_failing_trainer_stops_training(agent, journal, fakes):
    fakes.build(agent, [fakes.Node(n) for n in "PXY"], [("P", "X"), ("P", "Y")])

    class Failing:
        def train(self, iters):
            raise RuntimeError("trainer broke")

    made = []

    def create_trainer(node, config, **kwargs):
        made.append(node.id)
        return Failing() if node.id == "Y" else agent.runtime.__class__.create_trainer(
            agent.runtime, node, config, **kwargs)

    agent.runtime.create_trainer = create_trainer
    with pytest.raises(RuntimeError, match="trainer broke"):
        agent.train()
    assert made == ["X", "Y"]
    assert [event for event, props in journal.of("track")] == ["agent_train_started"]
    assert "Training done!" not in [message for message, *rest in journal.of("log")]
    assert names(agent.skill_training_order) == [["X", "Y"], ["P"]]
    assert nx.is_frozen(agent.graph)


def test_train_calls_the_agents_own_validation_and_ordering(agent_module, runtime, journal,
                                                           fakes):
    steps = []

    class Watched(agent_module.Agent):
        def validate_graph(self):
            steps.append("validate")
            return super().validate_graph()

        def generate_training_order(self):
            steps.append("order")
            return super().generate_training_order()

    watched = Watched(runtime, {})
    fakes.build(watched, [fakes.Node("a")])
    watched.train()
    assert steps == ["validate", "order"]
