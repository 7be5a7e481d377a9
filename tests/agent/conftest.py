"""Fakes for the agent tests: graph nodes, caller-side skills and a training
runtime that writes every call into one shared journal, together with the
agent module's logger and telemetry client, so tests can check the order in
which things happen across all of them; and nodes, skills and a runtime that
write every `get_id` call into one shared list."""

import importlib
import itertools
import types

import pytest

AGENT_MODULE = "korvantis.agent.agent"


class Node:
    """A graph node as a runtime's `create_actor` makes it."""

    def __init__(self, id, trainable=True, name=None):
        self.id = id
        self.trainable = trainable
        self.name = id if name is None else name
        self.scenarios = []

    def add_scenario(self, scenario):
        self.scenarios.append(scenario)

    def get_id(self):
        return self.id

    def get_name(self):
        return self.name

    def is_trainable(self):
        return self.trainable

    def __repr__(self):
        return f"Node({self.id!r})"


class CallerSkill:
    """What a designer hands to `add_skill`: records which of its operations
    are used."""

    def __init__(self, id, scenarios=(), trainable=True, reward_func=None):
        self.id = id
        self.scenarios = list(scenarios)
        self.trainable = trainable
        self.reward_func = reward_func if reward_func is not None else (lambda *a: 0.0)
        self.used = []

    def get_id(self):
        self.used.append("get_id")
        return self.id

    def get_reward_func(self):
        self.used.append("get_reward_func")
        return self.reward_func

    def is_trainable(self):
        self.used.append("is_trainable")
        return self.trainable


class Journal(list):
    """Everything that happened, in order: ("log", message, tags),
    ("track", event, properties), ("create_actor", cls, args),
    ("create_trainer", node, config, kwargs), ("train", node, iters),
    ("create_demo", node, config), ("demo", node, path)."""

    def of(self, kind):
        return [entry[1:] for entry in self if entry[0] == kind]

    def kinds(self):
        return [entry[0] for entry in self]


class JournalLogger:
    def __init__(self, journal):
        self.journal = journal

    def log(self, *args):
        self.journal.append(("log",) + args)


class JournalTelemetry:
    def __init__(self, journal):
        self.journal = journal

    def track(self, event, properties):
        self.journal.append(("track", event, properties))


class Trainer:
    def __init__(self, journal, node):
        self.journal = journal
        self.node = node

    def train(self, iters):
        self.journal.append(("train", self.node, iters))
        return "ignored"


class Demo:
    def __init__(self, journal, node):
        self.journal = journal
        self.node = node

    def demo(self, path):
        self.journal.append(("demo", self.node, path))
        return "ignored"


class Runtime:
    """Offers the three operations an Agent calls. A node made for `Skill`
    answers `get_id` with the skill's identifier (the first argument after
    the class); a selector node gets an identifier of its own."""

    def __init__(self, journal):
        self.journal = journal
        self._selector_ids = itertools.count(1)

    def create_actor(self, cls, *args):
        self.journal.append(("create_actor", cls, args))
        if cls.__name__ == "Skill":
            return Node(args[0], trainable=args[2])
        return Node(f"selector-{next(self._selector_ids)}")

    def create_trainer(self, node, config, **kwargs):
        self.journal.append(("create_trainer", node, config, kwargs))
        return Trainer(self.journal, node)

    def create_demo(self, node, config):
        self.journal.append(("create_demo", node, config))
        return Demo(self.journal, node)


@pytest.fixture
def agent_module():
    return importlib.import_module(AGENT_MODULE)


@pytest.fixture
def journal(monkeypatch, agent_module):
    """A journal that also receives the agent module's log lines and
    telemetry events."""
    j = Journal()
    monkeypatch.setattr(agent_module, "logger", JournalLogger(j))
    monkeypatch.setattr(agent_module, "telemetry", JournalTelemetry(j))
    return j


@pytest.fixture
def runtime(journal):
    return Runtime(journal)


@pytest.fixture
def config():
    return {"env": {"compute": "local", "config": {"address": "127.0.0.1:9000"}}}


@pytest.fixture
def agent(agent_module, runtime, config, journal):
    made = agent_module.Agent(runtime, config)
    journal.clear()  # the "agent_created" event is checked where it matters
    return made


def build(agent, nodes, edges=()):
    """Put `nodes` (Node objects) into the agent's graph in order, then the
    `edges` given as (parent id, child id) pairs through `add_edge`; returns
    the nodes by id."""
    by_id = {node.id: node for node in nodes}
    for node in nodes:
        agent.graph.add_node(node)
    for parent, child in edges:
        agent.add_edge(by_id[parent], by_id[child])
    return by_id


@pytest.fixture
def fakes():
    """The fake classes and the graph builder of this folder."""
    return types.SimpleNamespace(Node=Node, CallerSkill=CallerSkill, Runtime=Runtime,
                                 Journal=Journal, build=build)


# Fakes that write every `get_id` call into one shared list, for the order
# of the identifier comparisons that link a selector to its children.

class IdRecordingNode:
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


class IdRecordingChild:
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


class IdRecordingRuntime:
    """A node made for `Skill` carries the skill's identifier; a selector
    node is called "selector"."""

    def __init__(self, calls=None):
        self.calls = calls if calls is not None else []

    def create_actor(self, cls, *args):
        if cls.__name__ == "Skill":
            return IdRecordingNode(args[0], self.calls, trainable=args[2])
        return IdRecordingNode("selector", self.calls)

    def create_trainer(self, node, config, **kwargs):
        return IdleTrainer()

    def create_demo(self, node, config):
        return IdleTrainer()


class IdleTrainer:
    def train(self, iters):
        return None

    def demo(self, path):
        return None


@pytest.fixture
def id_fakes():
    """The fakes that record their `get_id` calls, by their short names."""
    return types.SimpleNamespace(Node=IdRecordingNode, Child=IdRecordingChild,
                                 Runtime=IdRecordingRuntime)
