"""A training runtime derived from Trainhost drives an Agent built from real
skills: nodes are made by calling the class with the arguments the agent
hands over, and carry the caller's skill identifier over."""

import pytest

from korvantis.agent.agent import Agent
from korvantis.agent.skill.abilitykind import Abilitykind
from korvantis.agent.skill.freepicker import Freepicker
from korvantis.agent.skill.rotapicker import Rotapicker
from korvantis.agent.skill.skill import Skill
from korvantis.trainhost import Trainhost


class LocalRuntime(Trainhost):
    def __init__(self, config):
        super().__init__(config)
        self.trained = []
        self.demos = []

    def create_actor(self, cls, *args):
        actor = cls(*args)
        if cls is Skill:
            actor.id = args[0]  # the node stands for the skill it was made from
        return actor

    def create_trainer(self, skill, config, type=Abilitykind.SKILL):
        runtime = self

        class Trainer:
            def train(self, iters):
                runtime.trained.append((skill.get_id(), type, iters))

        return Trainer()

    def create_demo(self, skill, config):
        runtime = self

        class Demo:
            def demo(self, path):
                runtime.demos.append(path)

        return Demo()


@pytest.fixture
def quiet(record_log, record_telemetry):
    for module in ("korvantis.trainhost", "korvantis.agent.agent", "korvantis.agent.skill.skill"):
        record_log(module)
        record_telemetry(module)


@pytest.mark.parametrize("fixed_order, selector_class", [(True, Rotapicker), (False, Freepicker)])
def test_selector_over_two_skills(quiet, fixed_order, selector_class):
    runtime = LocalRuntime({"env": {"compute": "local", "config": {"address": "127.0.0.1:1"}}})
    agent = Agent(runtime, runtime.config)
    walk, run, move = Skill("walk", None), Skill("run", None), Skill("move", None)
    agent.add_skill(walk)
    agent.add_skill(run)
    agent.add_selector_skill(move, [walk, run], fixed_order=fixed_order, repeat=True)

    walk_node, run_node, selector = list(agent.graph.nodes)
    assert type(selector) is selector_class
    assert (walk_node.get_id(), run_node.get_id()) == (walk.get_id(), run.get_id())
    assert set(agent.graph.successors(selector)) == {walk_node, run_node}

    agent.train(7)
    assert runtime.trained == [
        (walk.get_id(), Abilitykind.SKILL, 7),
        (run.get_id(), Abilitykind.SKILL, 7),
        (selector.get_id(), Abilitykind.SELECTOR, 7),
    ]
    assert agent.validate_graph() is True

    agent.demo_all_skills("videos")
    assert runtime.demos == ["videos/" + node.get_id() for node in agent.graph.nodes]
