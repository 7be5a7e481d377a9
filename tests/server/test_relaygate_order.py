"""Acceptance checks of the order of steps in the servicer's handlers: what is
handed over, logged, stored and converted, and when."""

import numpy as np
import pytest

from korvantis.grpc.server import relaygate
from korvantis.grpc.server.memoboard import State
from korvantis.grpc.server.relaygate import Relaygate
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer

S = Serializer.serialize


class Trace:
    """One ordered list of everything the stand-ins below see."""

    def __init__(self):
        self.events = []

    def add(self, *event):
        self.events.append(event)


@pytest.fixture
def trace(monkeypatch):
    """Replaces the servicer module's logger and codec entry points with
    stand-ins that note each call (and still do the real conversion)."""
    t = Trace()

    class Log:
        def log(self, *args):
            t.add("log", *args)

    class Ser:
        @staticmethod
        def serialize(value):
            t.add("S", value)
            return Serializer.serialize(value)

    class Des:
        @staticmethod
        def deserialize(msg):
            value = Deserializer.deserialize(msg)
            t.add("D", value)
            return value

    monkeypatch.setattr(relaygate, "logger", Log())
    monkeypatch.setattr(relaygate, "Serializer", Ser)
    monkeypatch.setattr(relaygate, "Deserializer", Des)
    monkeypatch.delenv("KORVANTIS_SIM_ID", raising=False)
    return t


def traced_gate(t, sim_class):
    gate = Relaygate(sim_class)

    class Feed:
        def add_item(self, item):
            t.add("record", item["method"], item["category"], item["run_id"])

    gate._recordfeed = Feed()
    return gate


def test_constructor_order(monkeypatch):
    """The simulator is built first, then the publisher, then the record; a
    simulator class that fails leaves no publisher behind."""
    seen = []

    class Sim:
        def __init__(self):
            seen.append("simulator")

    class Feed:
        def __init__(self, **kwargs):
            seen.append(("publisher", kwargs))

    def record(*args, **kwargs):
        seen.append(("record", args, kwargs))
        return State()

    monkeypatch.setattr(relaygate, "Recordfeed", Feed)
    monkeypatch.setattr(relaygate, "State", record)
    Relaygate(Sim, True)
    assert seen == ["simulator", ("publisher", {"is_enabled": True}), ("record", (), {})]

    seen.clear()

    class Broken:
        def __init__(self):
            raise RuntimeError("simulator down")

    with pytest.raises(RuntimeError, match="simulator down"):
        Relaygate(Broken)
    assert seen == []


def test_make_order(trace, tiny_world):
    gate = traced_gate(trace, tiny_world)
    run_ids_at_make = []

    original = gate._server_impl.Make

    def make(env_id):
        run_ids_at_make.append(gate.run_id)
        trace.add("Make", env_id)
        return original(env_id)

    gate._server_impl.Make = make
    resp = gate.Make(api.MakeRequest(runId="run-5", envId="Tiny-v3"), None)
    kinds = [e[0] for e in trace.events]
    assert kinds == ["record", "log", "Make", "S", "record"]
    assert trace.events[0] == ("record", "Make", "req", "unknown")
    assert trace.events[1] == ("log", "Creating an environment (run: 'run-5')", ["sim-unknown"])
    assert trace.events[2] == ("Make", "Tiny-v3")
    assert run_ids_at_make == ["run-5"]  # set before the simulator is called
    assert trace.events[-1] == ("record", "Make", "res", "run-5")
    assert Deserializer.deserialize(resp.spec)["id"] == "Tiny-v3"


def test_make_log_failure_leaves_run_id_and_simulator_alone(trace, tiny_world, monkeypatch):
    class Failing:
        def log(self, *args):
            raise RuntimeError("log down")

    monkeypatch.setattr(relaygate, "logger", Failing())
    gate = traced_gate(trace, tiny_world)
    with pytest.raises(RuntimeError, match="log down"):
        gate.Make(api.MakeRequest(runId="run-6", envId="x"), None)
    assert gate.run_id == "unknown"
    assert gate._server_impl.calls == []
    assert trace.events == [("record", "Make", "req", "unknown")]


def test_state_converts_its_fields_in_answer_order(trace, tiny_world):
    gate = traced_gate(trace, tiny_world)
    gate._state = State("s", "a", 0.5, "a_next", "s_next")
    resp = gate.State(api.StateRequest(), None)
    assert trace.events == [
        ("record", "State", "req", "unknown"),
        ("S", "s"), ("S", "a"), ("S", "s_next"), ("S", "a_next"),
        ("record", "State", "res", "unknown"),
    ]
    assert resp.r == 0.5
    assert gate._server_impl.calls == []


def test_state_reads_the_record_afresh_for_each_field(trace, tiny_world):
    """A record replaced while the answer is being built shows in the
    fields read after the replacement."""
    gate = traced_gate(trace, tiny_world)

    class Swapping:
        @property
        def state(self):
            gate._state = State("s2", "a2", 2.0, "an2", "sn2")
            return "s1"

    gate._state = Swapping()
    resp = gate.State(api.StateRequest(), None)
    assert [e[1] for e in trace.events if e[0] == "S"] == ["s1", "a2", "sn2", "an2"]
    assert resp.r == 2.0


def test_reset_builds_the_new_record_by_keyword(trace, tiny_world, monkeypatch):
    built = []

    def record(*args, **kwargs):
        built.append((args, kwargs))
        trace.add("State")
        return State(*args, **kwargs)

    monkeypatch.setattr(relaygate, "State", record)
    gate = traced_gate(trace, tiny_world)
    built.clear()
    trace.events.clear()
    gate.Reset(api.ResetRequest(), None)
    ((args, kwargs),) = built
    assert args == ()
    assert list(kwargs) == ["state", "action", "reward"]
    assert kwargs["action"] is None and kwargs["reward"] is None
    np.testing.assert_array_equal(kwargs["state"], np.zeros(2, np.float32))
    kinds = [e[0] for e in trace.events]
    assert kinds == ["record", "State", "S", "S", "record"]
    assert trace.events[3] == ("S", {"episode": 1})  # observation first, then info


def test_step_order(trace, tiny_world):
    gate = traced_gate(trace, tiny_world)
    gate._state = State()
    record_at_step = []

    original = gate._server_impl.Step

    def step(action):
        trace.add("Step", action)
        result = original(action)
        record_at_step.append(gate._state.action_next)
        return result

    gate._server_impl.Step = step
    (resp,) = list(gate.Step(iter([api.StepRequest(action=S(1))]), None))
    kinds = [e[0] for e in trace.events]
    assert kinds == ["record", "D", "Step", "S", "S", "record"]
    assert trace.events[1] == ("D", 1) and trace.events[2] == ("Step", 1)
    assert record_at_step == [None]  # the record shifts after the simulator returned
    np.testing.assert_array_equal(trace.events[3][1], np.array([1, 1], np.float32))
    assert trace.events[4] == ("S", {"t": 1})  # observation first, then info
    # The record holds the deserialized action and the reward as returned.
    assert gate._state.action_next == 1 and gate._state.reward == 1.0
    assert resp.reward == 1.0 and resp.terminated is False


def test_sample_of_an_array_is_one_element(tiny_world):
    class Sim(tiny_world):
        def ActionSpaceSample(self):
            return np.arange(4, dtype=np.float32)

    gate = Relaygate(Sim)
    resp = gate.ActionSpaceSample(api.ActionSpaceSampleRequest(), None)
    assert len(resp.action) == 1
    np.testing.assert_array_equal(Deserializer.deserialize(resp.action[0]),
                                  np.arange(4, dtype=np.float32))


def test_handlers_take_their_declared_parameter_names(tiny_world):
    gate = Relaygate(tiny_world)
    assert gate.Close(req=api.CloseRequest(), _=None) == api.CloseResponse()
    assert list(gate.Step(req_it=iter([]), _=None)) == []
    seen = []
    gate._recordfeed = type("F", (), {"add_item": lambda self, item: seen.append(item)})()
    assert gate._handle_log(attr="Close", category="req", obj=api.CloseRequest()) is None
    assert [r["method"] for r in seen] == ["Close"]
    gate2 = Relaygate(server_impl=tiny_world, enable_historian=False)
    assert gate2.run_id == "unknown"
