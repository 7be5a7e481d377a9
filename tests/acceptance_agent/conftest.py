"""Small fakes for the acceptance checks of skills, the agent and the
training runtime base: graph nodes that record their `get_id` calls into a
shared list, caller-side skills and a runtime whose nodes stand for the
skills they were made from."""

import importlib

import pytest


class Node:
    """A graph node as a runtime's `create_actor` makes it. Every `get_id`
    call is written into `calls` as ("node", id)."""

    def __init__(self, id, calls=None, trainable=True):
        self.id = id
        self.calls = calls if calls is not None else []
        self.trainable = trainable
        self.scenarios = []

    def add_scenario(self, scenario):
        self.scenarios.append(scenario)

    def get_id(self):
        self.calls.append(("node", self.id))
        return self.id

    def get_name(self):
        return self.id

    def is_trainable(self):
        return self.trainable


class Child:
    """A caller-side skill named as a selector child; `get_id` calls are
    written into `calls` as ("child", id)."""

    def __init__(self, id, calls=None):
        self.id = id
        self.calls = calls if calls is not None else []
        self.scenarios = []

    def get_id(self):
        self.calls.append(("child", self.id))
        return self.id

    def get_reward_func(self):
        return None

    def is_trainable(self):
        return True


class Runtime:
    """A node made for `Skill` carries the skill's identifier; a selector
    node is called "selector"."""

    def __init__(self, calls=None):
        self.calls = calls if calls is not None else []

    def create_actor(self, cls, *args):
        if cls.__name__ == "Skill":
            return Node(args[0], self.calls, trainable=args[2])
        return Node("selector", self.calls)

    def create_trainer(self, node, config, **kwargs):
        return Trainer()

    def create_demo(self, node, config):
        return Trainer()


class Trainer:
    def train(self, iters):
        return None

    def demo(self, path):
        return None


class Quiet:
    """Stands in for a module's `logger` or `telemetry` global."""

    def __init__(self):
        self.calls = []

    def log(self, *args):
        self.calls.append(("log",) + args)

    def track(self, *args):
        self.calls.append(("track",) + args)

    def set_user_id(self, *args):
        self.calls.append(("set_user_id",) + args)


@pytest.fixture
def quiet(monkeypatch):
    """Silences the logger and telemetry globals of the skill, agent and
    runtime modules; returns the recorders by module name."""
    recorders = {}
    for name in ("korvantis.agent.skill.skill", "korvantis.agent.agent", "korvantis.trainhost"):
        module = importlib.import_module(name)
        recorders[name] = Quiet()
        monkeypatch.setattr(module, "logger", recorders[name])
        monkeypatch.setattr(module, "telemetry", recorders[name])
    return recorders


@pytest.fixture
def fakes():
    import types

    return types.SimpleNamespace(Node=Node, Child=Child, Runtime=Runtime, Quiet=Quiet)
