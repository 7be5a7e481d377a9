"""The servicer `Relaygate`, over a real loopback gRPC server."""

import collections
import itertools
import json
import re
import threading

import grpc
import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from korvantis.grpc.server import relaygate
from korvantis.grpc.server.memoboard import State
from korvantis.grpc.server.recordfeed import Recordfeed
from korvantis.grpc.server.relaygate import Relaygate
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer

S = Serializer.serialize
D = Deserializer.deserialize


class RecordingFeed:
    """Stands in for the servicer's publisher: keeps every historian record."""

    def __init__(self):
        self.records = []

    def add_item(self, item):
        self.records.append(item)

    def keys(self):
        return [(r["method"], r["category"]) for r in self.records]


@pytest.fixture
def served(serve_simulator, tiny_world, monkeypatch):
    monkeypatch.delenv("KORVANTIS_SIM_ID", raising=False)
    s = serve_simulator(tiny_world)
    s.feed = s.servicer._recordfeed = RecordingFeed()
    return s


@pytest.fixture
def stub(served, korvantis_stub):
    return korvantis_stub(served)


def step(stub, *actions):
    """One Step stream carrying `actions`; returns its responses."""
    return list(stub.Step(iter([api.StepRequest(action=S(a)) for a in actions]), timeout=10))


def call_fails(fn, request, *fragments):
    with pytest.raises(grpc.RpcError) as err:
        fn(request, timeout=10)
    assert err.value.code() == grpc.StatusCode.UNKNOWN
    for fragment in fragments:
        assert fragment in err.value.details()
    return err.value


# ---------------------------------------------------------------- module


def test_module_namespace():
    names = [k for k in vars(relaygate) if not k.startswith("__")]
    for name in ["api", "logger", "Recordfeed", "State", "Deserializer", "Serializer",
                 "Formpacker", "T", "Relaygate"]:
        assert name in names
    assert relaygate.T.__name__ == "T"
    assert Relaygate.__init__.__annotations__ == {"server_impl": relaygate.T}  # its only use
    assert relaygate.Relaygate.__bases__ == (object,)
    assert str(Relaygate) == "<class 'korvantis.grpc.server.relaygate.Relaygate'>"


def test_constructor(tiny_world, monkeypatch):
    monkeypatch.setenv("KORVANTIS_SIM_ID", "sim-7")
    gate = Relaygate(tiny_world)
    assert list(vars(gate)) == ["_server_impl", "_recordfeed", "_state", "sim_id", "run_id"]
    assert isinstance(gate._server_impl, tiny_world)
    assert isinstance(gate._recordfeed, Recordfeed)
    assert gate._recordfeed.is_enabled is False
    assert gate._recordfeed.sim_id == "unknown"
    assert not hasattr(gate._recordfeed, "thread")
    assert isinstance(gate._state, State)
    assert (gate.sim_id, gate.run_id) == ("sim-7", "unknown")


def test_constructor_by_keyword_passes_the_flag_to_the_publisher(tiny_world, monkeypatch):
    seen = []
    monkeypatch.setattr(relaygate, "Recordfeed", lambda **kw: seen.append(kw) or RecordingFeed())
    Relaygate(server_impl=tiny_world, enable_historian="yes")
    assert seen == [{"is_enabled": "yes"}]


def test_constructor_fails_for_an_abstract_simulator():
    from korvantis.grpc.server.worldbase import Worldbase

    with pytest.raises(TypeError):
        Relaygate(Worldbase)


# ---------------------------------------------------------------- the 13 operations


def check_make(resp, sim):
    spec = D(resp.spec)
    assert set(spec) == {"id", "entry_point", "reward_threshold", "nondeterministic",
                         "max_episode_steps", "order_enforce", "autoreset",
                         "disable_env_checker", "apply_api_compatibility", "kwargs"}
    assert spec["id"] == "Tiny-v1"
    assert spec["max_episode_steps"] == 10


def check_observation_space(resp, sim):
    space = D(resp.result)
    assert space.shape == (2,) and space.dtype == np.float32
    assert resp.result.HasField("box")


def check_action_space(resp, sim):
    assert resp.result.HasField("discrete")
    assert D(resp.result).n == 2


def check_sample(resp, sim):
    assert len(resp.action) == 1
    assert D(resp.action[0]) == 1


def check_reset(resp, sim):
    np.testing.assert_array_equal(D(resp.observation), np.zeros(2, np.float32))
    assert D(resp.info) == {"episode": 1}


def check_empty(resp, sim):
    assert resp.ListFields() == []


def check_get_scenario(resp, sim):
    assert resp.HasField("scenario")
    assert dict(resp.scenario.spaces) == {}


def check_render_mode(resp, sim):
    assert D(resp.render_mode) is None


def check_render(resp, sim):
    np.testing.assert_array_equal(D(resp.image), np.arange(12, dtype=np.uint8).reshape(2, 2, 3))


UNARY = [
    # operation, request, simulator call (name, args), check
    ("Make", api.MakeRequest(runId="run-1", envId="Tiny-v1"), ("Make", ("Tiny-v1",)),
     check_make),
    ("ObservationSpaceInfo", api.ObservationSpaceInfoRequest(), ("ObservationSpaceInfo", ()),
     check_observation_space),
    ("ActionSpaceInfo", api.ActionSpaceInfoRequest(), ("ActionSpaceInfo", ()),
     check_action_space),
    ("ActionSpaceSample", api.ActionSpaceSampleRequest(), ("ActionSpaceSample", ()),
     check_sample),
    ("Reset", api.ResetRequest(), ("Reset", ()), check_reset),
    ("Close", api.CloseRequest(), ("Close", ()), check_empty),
    ("GetScenario", api.GetScenarioRequest(), ("GetScenario", ()), check_get_scenario),
    ("SetRenderMode", api.SetRenderModeRequest(mode="rgb_array"),
     ("SetRenderMode", ("rgb_array",)), check_empty),
    ("GetRenderMode", api.GetRenderModeRequest(), ("GetRenderMode", ()), check_render_mode),
    ("GetRender", api.GetRenderRequest(), ("GetRender", ()), check_render),
]


@pytest.mark.parametrize("operation,request_msg,sim_call,check", UNARY,
                         ids=[row[0] for row in UNARY])
def test_unary_operation(served, stub, operation, request_msg, sim_call, check):
    resp = getattr(stub, operation)(request_msg, timeout=10)
    assert type(resp).__name__ == operation + "Response"
    assert served.sim.calls == [sim_call]
    check(resp, served.sim)
    assert served.feed.keys() == [(operation, "req"), (operation, "res")]
    req_record, res_record = served.feed.records
    assert list(req_record) == ["run_id", "sim_id", "method", "category", "data"]
    assert req_record["data"] == request_msg
    assert res_record["data"] == resp
    assert req_record["sim_id"] == "sim-unknown"


def test_state_operation(served, stub):
    resp = stub.State(api.StateRequest(), timeout=10)
    assert served.sim.calls == []
    assert served.feed.keys() == [("State", "req"), ("State", "res")]
    for field in ["s", "a", "s_next", "a_next"]:
        assert getattr(resp, field).HasField("none")
    assert not resp.HasField("r")


def test_step_operation(served, stub):
    (resp,) = step(stub, 1)
    assert served.sim.calls == [("Step", (1,))]
    np.testing.assert_array_equal(D(resp.observation), np.array([1, 1], np.float32))
    assert (resp.reward, resp.terminated, resp.truncated) == (1.0, False, False)
    assert D(resp.info) == {"t": 1}
    assert served.feed.keys() == [("Step", "req"), ("Step", "res")]


def test_set_scenario_hands_over_the_request_itself(served, stub):
    from korvantis.agent.scenario.scenario import Scenario

    request = api.SetScenarioRequest(scenario=S(Scenario({"speed": [0.0, 2.0], "mode": [3]})))
    assert stub.SetScenario(request, timeout=10).ListFields() == []
    ((name, (given,)),) = served.sim.calls
    assert name == "SetScenario"
    assert isinstance(given, api.SetScenarioRequest)
    assert given == request
    # The simulator keeps it and reads it back into a scenario object.
    resp = stub.GetScenario(api.GetScenarioRequest(), timeout=10)
    assert resp.scenario == request.scenario


def test_set_render_mode_hands_over_mode_unchanged(served, stub):
    stub.SetRenderMode(api.SetRenderModeRequest(mode=""), timeout=10)
    assert served.sim.calls == [("SetRenderMode", ("",))]
    stub.SetRenderMode(api.SetRenderModeRequest(mode="human"), timeout=10)
    assert D(stub.GetRenderMode(api.GetRenderModeRequest(), timeout=10).render_mode) == "human"


def test_close_then_reset_reach_the_same_simulator(served, stub):
    sim = served.sim
    stub.Close(api.CloseRequest(), timeout=10)
    stub.Reset(api.ResetRequest(), timeout=10)
    assert served.sim is sim
    assert sim.operations() == ["Close", "Reset"]


# ---------------------------------------------------------------- the State record


def state_answer(stub):
    resp = stub.State(api.StateRequest(), timeout=10)
    r = resp.r if resp.HasField("r") else None
    return D(resp.s), D(resp.a), r, D(resp.s_next), D(resp.a_next)


def test_state_record_through_reset_and_two_steps(served, stub):
    o0 = np.zeros(2, np.float32)
    o1 = np.array([1, 1], np.float32)
    o2 = np.array([2, 0], np.float32)

    assert state_answer(stub) == (None, None, None, None, None)

    stub.Reset(api.ResetRequest(), timeout=10)
    s, a, r, s_next, a_next = state_answer(stub)
    np.testing.assert_array_equal(s, o0)
    assert (a, r, s_next, a_next) == (None, None, None, None)

    step(stub, 1)
    s, a, r, s_next, a_next = state_answer(stub)
    assert (s, a, r, a_next) == (None, None, 1.0, 1)
    np.testing.assert_array_equal(s_next, o1)

    step(stub, 0)
    s, a, r, s_next, a_next = state_answer(stub)
    np.testing.assert_array_equal(s, o1)
    assert (a, r, a_next) == (1, 2.0, 0)
    np.testing.assert_array_equal(s_next, o2)

    # The record holds the deserialized action value, not the message.
    assert served.servicer._state.action_next == 0
    assert not isinstance(served.servicer._state.action_next, api.DataType)


def test_reset_replaces_the_record(served, stub):
    step(stub, 1)  # before any Reset: shifts the record built at construction
    first = served.servicer._state
    assert first.action_next == 1
    stub.Reset(api.ResetRequest(), timeout=10)
    assert served.servicer._state is not first
    assert served.servicer._state.action_next is None


@pytest.mark.parametrize("reward,expected", [
    (np.float32(0.5), 0.5),
    (np.float64(2.25), 2.25),
    (np.int64(3), 3.0),
    (7, 7.0),
    (None, None),
])
def test_reward_forms(serve_simulator, korvantis_stub, tiny_world, reward, expected):
    class Sim(tiny_world):
        def Step(self, action):
            return 0, reward, False, False, {}

    served = serve_simulator(Sim)
    stub = korvantis_stub(served)
    (resp,) = step(stub, 0)
    assert (resp.reward if resp.HasField("reward") else None) == expected
    st = stub.State(api.StateRequest(), timeout=10)
    assert (st.r if st.HasField("r") else None) == expected
    assert served.servicer._state.reward is reward  # the record keeps what it was given


# ---------------------------------------------------------------- Step stream


def test_step_stream_of_three_requests(served, stub):
    responses = step(stub, 1, 0, 1)
    assert [D(r.observation)[1] for r in responses] == [1, 0, 1]
    assert [r.reward for r in responses] == [1.0, 2.0, 3.0]
    assert served.sim.calls == [("Step", (1,)), ("Step", (0,)), ("Step", (1,))]
    assert [r["category"] for r in served.feed.records] == ["req", "res"] * 3
    assert {r["method"] for r in served.feed.records} == {"Step"}
    assert [r["data"] for r in served.feed.records[1::2]] == responses


def test_empty_step_stream(served, stub):
    assert step(stub) == []
    assert served.sim.calls == []
    assert served.feed.records == []


def test_step_that_returns_four_values(serve_simulator, korvantis_stub, tiny_world):
    class Sim(tiny_world):
        def Step(self, action):
            self.calls.append(("Step", (action,)))
            return 0, 1.0, False, {}

    served = serve_simulator(Sim)
    served.servicer._recordfeed = feed = RecordingFeed()
    stub = korvantis_stub(served)
    before = vars(served.servicer._state).copy()
    with pytest.raises(grpc.RpcError) as err:
        step(stub, 1, 0)
    assert "not enough values to unpack (expected 5, got 4)" in err.value.details()
    assert feed.keys() == [("Step", "req")]
    assert served.sim.calls == [("Step", (1,))]  # the second request is never read
    assert vars(served.servicer._state) == before


@pytest.mark.parametrize("result,message", [
    ((1, 2, 3, 4, 5, 6), "too many values to unpack (expected 5)"),
    (iter([1, 2, 3]), "not enough values to unpack (expected 5, got 3)"),
    (42, "cannot unpack non-iterable int object"),
])
def test_step_result_unpacking_errors(tiny_world, result, message):
    class Sim(tiny_world):
        def Step(self, action):
            return result

    gate = Relaygate(Sim)
    gate._recordfeed = RecordingFeed()
    stream = gate.Step([api.StepRequest(action=S(0))], None)
    with pytest.raises((ValueError, TypeError)) as err:
        next(stream)
    assert str(err.value) == message


def test_step_accepts_any_iterable_of_five(tiny_world):
    class Sim(tiny_world):
        def Step(self, action):
            return iter([0, 1.0, False, True, {}])

    gate = Relaygate(Sim)
    (resp,) = list(gate.Step([api.StepRequest(action=S(0))], None))
    assert resp.truncated is True


def test_step_is_lazy_and_ends_at_a_failure(tiny_world):
    gate = Relaygate(tiny_world)
    gate._recordfeed = feed = RecordingFeed()
    read = []

    def requests():
        for action in [1, "bad", 0]:
            read.append(action)
            yield api.StepRequest(action=S(action)) if action != "bad" else "not a message"

    stream = gate.Step(requests(), None)
    assert read == [] and feed.records == []  # nothing runs before the first response
    assert iter(stream) is stream
    first = next(stream)
    assert read == [1] and first.reward == 1.0
    with pytest.raises(AttributeError):
        next(stream)  # the second "request" has no `action`
    assert feed.keys() == [("Step", "req"), ("Step", "res"), ("Step", "req")]
    with pytest.raises(StopIteration):
        next(stream)
    assert read == [1, "bad"]  # nothing more is read after the failure


def test_step_is_a_generator_function(tiny_world):
    import inspect

    assert inspect.isgeneratorfunction(Relaygate.Step)
    gate = Relaygate(tiny_world)
    gate._recordfeed = feed = RecordingFeed()
    stream = gate.Step(42, None)  # not iterable: noticed only when the stream runs
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        next(stream)
    assert feed.records == []

    requests = iter([api.StepRequest(action=S(a)) for a in (1, 0, 1)])
    stream = gate.Step(requests, None)
    assert stream.send(None).reward == 1.0
    with pytest.raises(KeyError, match="stop here"):
        stream.throw(KeyError("stop here"))  # raised where the stream waits
    with pytest.raises(StopIteration):
        next(stream)
    assert len(list(requests)) == 2  # nothing more was read
    assert feed.keys() == [("Step", "req"), ("Step", "res")]


def test_codec_failure_in_step_leaves_the_record_shifted(serve_simulator, korvantis_stub,
                                                        tiny_world):
    marker = object()

    class Sim(tiny_world):
        def Step(self, action):
            return marker, 1.0, False, False, {}

    served = serve_simulator(Sim)
    served.servicer._recordfeed = feed = RecordingFeed()
    with pytest.raises(grpc.RpcError) as err:
        step(korvantis_stub(served), 1)
    assert "[Serializer] Unsupported Type: <class 'object'>" in err.value.details()
    assert served.servicer._state.state_next is marker
    assert feed.keys() == [("Step", "req")]


# ---------------------------------------------------------------- failures


def test_make_failure(served, stub, record_log):
    log = record_log("korvantis.grpc.server.relaygate")

    def fail(env_id):
        raise RuntimeError("no such environment")

    served.sim.Make = fail
    call_fails(stub.Make, api.MakeRequest(runId="run-9", envId="Nope-v0"),
               "no such environment")
    assert served.servicer.run_id == "run-9"
    assert log.calls == [("Creating an environment (run: 'run-9')", ["sim-unknown"])]
    assert served.feed.keys() == [("Make", "req")]
    assert served.feed.records[0]["run_id"] == "unknown"


def test_missing_operation_fails_only_its_requests(serve_simulator, korvantis_stub):
    class Partial:  # not a Worldbase, and without GetRender
        def Reset(self):
            return [0.0, 1.0], {}

    served = serve_simulator(Partial)
    stub = korvantis_stub(served)
    call_fails(stub.GetRender, api.GetRenderRequest(), "'Partial' object has no attribute 'GetRender'")
    resp = stub.Reset(api.ResetRequest(), timeout=10)
    np.testing.assert_array_equal(D(resp.observation), [0.0, 1.0])


@pytest.mark.parametrize("result,message", [
    (("o",), "not enough values to unpack (expected 2, got 1)"),
    (("o", {}, "extra"), "too many values to unpack (expected 2)"),
])
def test_reset_with_wrong_count_keeps_the_record(serve_simulator, korvantis_stub, tiny_world,
                                                result, message):
    class Sim(tiny_world):
        def Reset(self):
            return result

    served = serve_simulator(Sim)
    record = served.servicer._state
    call_fails(korvantis_stub(served).Reset, api.ResetRequest(), message)
    assert served.servicer._state is record


def test_reset_codec_failure_keeps_the_new_record(serve_simulator, korvantis_stub, tiny_world):
    marker = object()

    class Sim(tiny_world):
        def Reset(self):
            return marker, {}

    served = serve_simulator(Sim)
    served.servicer._recordfeed = feed = RecordingFeed()
    call_fails(korvantis_stub(served).Reset, api.ResetRequest(), "[Serializer] Unsupported Type")
    assert served.servicer._state.state is marker
    assert feed.keys() == [("Reset", "req")]


def test_codec_is_looked_up_at_call_time(served, stub, monkeypatch):
    class Broken:
        @staticmethod
        def serialize(value):
            raise ValueError("codec down")

    monkeypatch.setattr(relaygate, "Serializer", Broken)
    call_fails(stub.GetRenderMode, api.GetRenderModeRequest(), "codec down")
    assert served.feed.keys() == [("GetRenderMode", "req")]
    assert served.sim.calls == [("GetRenderMode", ())]


BIG_MAP = {f"k{i * 7919 % 1013}": (i, "x", None) for i in range(40)}


@pytest.mark.parametrize("observation, info, terminated, truncated", [
    (np.arange(12, dtype=np.int16).reshape(3, 4), BIG_MAP, True, None),
    ([0.5, 1.5], {"t": 1}, 1, True),
    ((1, "a", None), {}, False, False),
    (7, {"nested": {"deep": np.zeros((2, 2))}}, None, None),
])
def test_step_and_reset_responses_hold_the_codec_messages(tiny_world, observation, info,
                                                          terminated, truncated):
    """Responses are built with their value members filled in place: the
    members are exactly the messages Serializer.serialize makes, and the scalar
    members as the keyword constructor sets them (None: unset)."""

    class Sim(tiny_world):
        def Reset(self):
            return observation, info

        def Step(self, action):
            return observation, 2.5, terminated, truncated, info

    gate = Relaygate(Sim)
    gate._recordfeed = RecordingFeed()
    reset = gate.Reset(api.ResetRequest(), None)
    (resp,) = gate.Step(iter([api.StepRequest(action=S(1))]), None)

    obs_bytes, info_bytes = S(observation).SerializeToString(), S(info).SerializeToString()
    for r in (resp, reset):
        assert r.observation.SerializeToString() == obs_bytes
        assert r.info.SerializeToString() == info_bytes
    assert resp == api.StepResponse(observation=S(observation), reward=2.5, terminated=terminated,
                                    truncated=truncated, info=S(info))
    assert reset == api.ResetResponse(observation=S(observation), info=S(info))


def test_step_response_honours_replaced_codec_operations(tiny_world, monkeypatch):
    """Where an operation of the codec chain is replaced, its message is used."""
    from korvantis.utils import serializer, valuepacker

    class Sim(tiny_world):
        def Step(self, action):
            return np.zeros(3), None, False, False, {"a": [1, 2]}

    marker = S("replaced")
    gate = Relaygate(Sim)
    gate._recordfeed = RecordingFeed()
    gate.Reset(api.ResetRequest(), None)

    def one_step():
        (resp,) = gate.Step(iter([api.StepRequest(action=S(1))]), None)
        return resp

    monkeypatch.setattr(valuepacker.Valuepacker, "serialize_array", staticmethod(lambda d: marker))
    resp = one_step()
    assert resp.observation == marker and resp.info.map.values["a"] == marker
    assert not resp.HasField("reward")
    monkeypatch.undo()

    class Helper:
        serialize = serializer.Serializer.serialize

        @staticmethod
        def serialize_helper(data):
            return marker

    monkeypatch.setattr(serializer, "Serializer", Helper)
    resp = one_step()
    assert resp.observation == marker and resp.info == marker
    monkeypatch.undo()

    class Ser:
        @staticmethod
        def serialize(value):
            return marker if isinstance(value, dict) else S(value)

    monkeypatch.setattr(relaygate, "Serializer", Ser)
    resp = one_step()
    assert resp.observation == S(np.zeros(3)) and resp.info == marker


def test_publisher_failure_on_the_request_record_stops_before_the_simulator(served, stub):
    class Failing:
        def add_item(self, item):
            raise RuntimeError("publisher down")

    served.servicer._recordfeed = Failing()
    call_fails(stub.Reset, api.ResetRequest(), "publisher down")
    assert served.sim.calls == []


# ---------------------------------------------------------------- historian records


def test_run_id_follows_the_latest_make(served, stub, monkeypatch):
    stub.Make(api.MakeRequest(runId="run-1", envId="Tiny-v1"), timeout=10)
    stub.Close(api.CloseRequest(), timeout=10)
    stub.Make(api.MakeRequest(runId="run-2", envId="Tiny-v1"), timeout=10)
    assert [r["run_id"] for r in served.feed.records] == [
        "unknown", "run-1", "run-1", "run-1", "run-1", "run-2"]


def test_sim_id_from_the_environment(serve_simulator, korvantis_stub, tiny_world, monkeypatch,
                                     record_log):
    monkeypatch.setenv("KORVANTIS_SIM_ID", "sim-42")
    log = record_log("korvantis.grpc.server.relaygate")
    served = serve_simulator(tiny_world)
    served.servicer._recordfeed = feed = RecordingFeed()
    korvantis_stub(served).Make(api.MakeRequest(runId="r", envId=""), timeout=10)
    assert [r["sim_id"] for r in feed.records] == ["sim-42", "sim-42"]
    assert log.calls == [("Creating an environment (run: 'r')", ["sim-42"])]


@pytest.fixture
def open_feed(tiny_world, monkeypatch):
    """A servicer whose real publisher accepts records without threads."""
    monkeypatch.delenv("KORVANTIS_SIM_ID", raising=False)
    gate = Relaygate(tiny_world)
    feed = gate._recordfeed
    feed.is_enabled = True
    feed._batch = []
    feed._items_processed = 0
    return gate, feed


@pytest.mark.parametrize("method,category,message,text", [
    ("Close", "req", api.CloseRequest(),
     '{"run_id": "unknown", "sim_id": "sim-unknown", "method": "Close", "category": "req", '
     '"data": "{}"}'),
    ("Make", "req", api.MakeRequest(runId="run-1", envId="CartPole-v1"),
     '{"run_id": "unknown", "sim_id": "sim-unknown", "method": "Make", "category": "req", '
     '"data": "{\\"runId\\": \\"run-1\\", \\"envId\\": \\"CartPole-v1\\"}"}'),
    ("Step", "res", api.StepResponse(reward=1.5, terminated=True, info=S("\u00e9")),
     '{"run_id": "unknown", "sim_id": "sim-unknown", "method": "Step", "category": "res", '
     '"data": "{\\"reward\\": 1.5, \\"terminated\\": true, '
     '\\"info\\": {\\"string\\": \\"\\\\u00e9\\"}}"}'),
])
def test_historian_record_text(open_feed, method, category, message, text):
    gate, feed = open_feed
    gate._handle_log(method, category, message)
    (entry,) = feed._batch
    assert entry["event"] == text
    assert list(json.loads(entry["event"])) == ["run_id", "sim_id", "method", "category", "data"]


def test_handle_log_record(open_feed):
    gate, feed = open_feed
    gate.run_id = "run-3"
    message = api.ResetRequest()
    seen = []
    gate._recordfeed = type("F", (), {"add_item": lambda self, item: seen.append(item)})()
    assert gate._handle_log("Reset", "req", message) is None
    assert seen == [{"run_id": "run-3", "sim_id": "sim-unknown", "method": "Reset",
                     "category": "req", "data": message}]
    assert seen[0]["data"] is message


class Text(str):
    pass


@pytest.mark.parametrize("attr,category,name,type_name", [
    (None, "req", "attr", "NoneType"),
    (Text("Make"), "req", "attr", "Text"),
    (b"Make", "req", "attr", "bytes"),
    ("Make", Text("req"), "category", "Text"),
    ("Make", None, "category", "NoneType"),
    (1, None, "attr", "int"),  # attr is tested first
])
def test_handle_log_type_checks(open_feed, attr, category, name, type_name):
    gate, feed = open_feed
    with pytest.raises(TypeError) as err:
        gate._handle_log(attr, category, api.CloseRequest())
    assert str(err.value) == (
        f"Argument '{name}' has incorrect type (expected str, got {type_name})")
    assert feed._batch == []


def test_disabled_historian_publishes_nothing(serve_simulator, korvantis_stub, tiny_world,
                                             sidecar):
    served = serve_simulator(tiny_world, historian=False)
    stub = korvantis_stub(served)
    stub.Reset(api.ResetRequest(), timeout=10)
    step(stub, 1, 0)
    feed = served.servicer._recordfeed
    assert feed.is_enabled is False and not hasattr(feed, "_batch")
    assert sidecar.requests == []


# ---------------------------------------------------------------- references


def test_handlers_keep_no_stray_references(tiny_world):
    import sys

    observation = np.zeros(2, np.float32)
    info = {}

    class Sim(tiny_world):
        def Reset(self):
            return observation, info

        def Step(self, action):
            return observation, 1.0, False, False, info

    gate = Relaygate(Sim)
    request = api.StepRequest(action=S(1))
    reset = api.ResetRequest()
    def calls():
        gate.Reset(reset, None)
        list(gate.Step([request, request], None))
        gate.State(api.StateRequest(), None)
        stream = gate.Step([request], None)  # abandoned before it ran
        del stream
        with pytest.raises(AttributeError):
            next(gate.Step([reset], None))  # a request without `action`

    calls()  # warm up
    counts = [sys.getrefcount(x) for x in (observation, info, request, reset, gate)]
    for _ in range(2000):
        calls()
    assert [sys.getrefcount(x) for x in (observation, info, request, reset, gate)] == counts


def test_handlers_call_handle_log_as_an_operation_of_the_instance(tiny_world):
    seen = []

    class Logged(Relaygate):
        def _handle_log(self, attr, category, obj):
            seen.append(("class", attr, category))

    gate = Logged(tiny_world)
    gate.Close(api.CloseRequest(), None)
    list(gate.Step([api.StepRequest(action=S(1))], None))
    assert seen == [("class", "Close", "req"), ("class", "Close", "res"),
                    ("class", "Step", "req"), ("class", "Step", "res")]

    plain = Relaygate(tiny_world)
    plain._handle_log = lambda attr, category, obj: seen.append(("instance", attr, category))
    plain.Reset(api.ResetRequest(), None)
    assert seen[-2:] == [("instance", "Reset", "req"), ("instance", "Reset", "res")]


def test_closed_step_stream_reads_nothing(tiny_world):
    gate = Relaygate(tiny_world)
    requests = iter([api.StepRequest(action=S(1))] * 3)
    stream = gate.Step(requests, None)
    next(stream)
    stream.close()
    assert list(stream) == []
    assert len(list(requests)) == 2


# ---------------------------------------------------------------- nesting the client can read

Point = collections.namedtuple("Point", "x")


def nested(wrap, depth, innermost):
    value = innermost
    for _ in range(depth):
        value = wrap(value)
    return value


TUPLES = lambda v: (v,)  # noqa: E731
DICTS = lambda v: {"k": v}  # noqa: E731
POINTS = lambda v: Point(v)  # noqa: E731  (a tuple subclass: written field by field)
TUPLE_SPACES = lambda s: gym.spaces.Tuple([s])  # noqa: E731
DICT_SPACES = lambda s: gym.spaces.Dict({"k": s})  # noqa: E731


class Deep:
    """Returns `value` from every operation, in the place the row names."""

    value = None
    place = None

    def Make(self, env_id):
        return EnvSpec(id="Deep-v0", kwargs={"k": self.value})

    def ObservationSpaceInfo(self):
        return self.value

    def ActionSpaceSample(self):
        return self.value

    def Reset(self):
        return (0 if self.place == "state" else self.value), {}

    def Step(self, action):
        if self.place == "info":
            return 0, 1.0, False, False, self.value
        return self.value, 1.0, False, False, {}

    def GetRender(self):
        return self.value


def state_after_step(gate):
    gate.Reset(api.ResetRequest(), None)
    try:  # a Step refused as too deep still shifts the record
        list(gate.Step(iter([api.StepRequest(action=S(0))]), None))
    except ValueError:
        pass
    return gate.State(api.StateRequest(), None)


CALLS = {
    "Step": lambda gate: next(gate.Step(iter([api.StepRequest(action=S(0))]), None)),
    "Reset": lambda gate: gate.Reset(api.ResetRequest(), None),
    "State": state_after_step,
    "GetRender": lambda gate: gate.GetRender(api.GetRenderRequest(), None),
    "ActionSpaceSample": lambda gate: gate.ActionSpaceSample(api.ActionSpaceSampleRequest(), None),
    "Make": lambda gate: gate.Make(api.MakeRequest(runId="r", envId="Deep-v0"), None),
    "ObservationSpaceInfo": lambda gate: gate.ObservationSpaceInfo(
        api.ObservationSpaceInfoRequest(), None),
}

# (operation, where its value goes, how the value nests, innermost, the
# deepest the client's parser reads). The response and 100 levels inside it
# are read: a tuple takes two levels, a dict three. The rows cover responses
# built in place from the wire form (tuples, dicts), field by field (a tuple
# subclass, a list inside), and through the keyword constructor.
NESTING = {
    "step-observation-tuples": ("Step", "observation", TUPLES, 1, 49),
    "step-info-dicts": ("Step", "info", DICTS, "x", 33),
    "step-info-dicts-of-lists": ("Step", "info", DICTS, [1.0, 2.0], 32),
    "step-observation-named-tuples": ("Step", "observation", POINTS, None, 49),
    "reset-observation-dicts-of-arrays": ("Reset", "observation", DICTS, np.zeros(2), 32),
    "state-tuples": ("State", "state", TUPLES, 1, 49),
    "render-tuples": ("GetRender", None, TUPLES, np.zeros((1, 1, 3)), 49),
    "sample-dicts": ("ActionSpaceSample", None, DICTS, 1, 33),
    "spec-kwargs-dicts": ("Make", None, DICTS, 1, 31),
    "space-tuples": ("ObservationSpaceInfo", None, TUPLE_SPACES, gym.spaces.Discrete(2), 49),
    "space-dicts-of-boxes": ("ObservationSpaceInfo", None, DICT_SPACES,
                             gym.spaces.Box(0, 1, (2,)), 32),
}


@pytest.mark.parametrize("replaced", [False, True], ids=["codec", "codec-replaced"])
@pytest.mark.parametrize("operation, place, wrap, innermost, limit", NESTING.values(),
                         ids=NESTING.keys())
def test_a_response_the_client_could_not_read_is_refused(monkeypatch, operation, place, wrap,
                                                         innermost, limit, replaced):
    """At the parser's limit the response parses again; one level more is
    refused with a ValueError that names the nesting, before the response's
    record is handed over."""
    if replaced:  # not the original codec: the response is built by its constructor
        monkeypatch.setattr(relaygate, "Serializer",
                            type("Ser", (), {"serialize": staticmethod(lambda v: S(v))}))
    gate = Relaygate(type("Sim", (Deep,), {"place": place}))
    gate._recordfeed = feed = RecordingFeed()
    gate._server_impl.value = nested(wrap, limit, innermost)
    response = CALLS[operation](gate)
    assert type(response).FromString(response.SerializeToString()) == response

    gate._server_impl.value = nested(wrap, limit + 1, innermost)
    del feed.records[:]
    with pytest.raises(ValueError) as err:
        CALLS[operation](gate)
    assert re.fullmatch(
        rf"\[Relaygate\] The {operation} response is nested (\d+) messages deep; protobuf's "
        r"parser reads the response and 100 levels inside it, no deeper, so the client could "
        r"not read it \(each tuple or Tuple space takes 2 levels, each dict or Dict space 3\)",
        str(err.value))
    assert int(re.search(r"nested (\d+)", str(err.value)).group(1)) > 101
    assert feed.keys()[-1] == (operation, "req")


def test_a_step_stream_whose_response_is_refused_ends_and_frees_its_worker(
        serve_simulator, korvantis_stub, tiny_world):
    """On a one-worker server, Step streams whose responses are too deep fail
    with the host's error, and the worker answers the next call."""

    class Sim(tiny_world):
        def Step(self, action):
            super().Step(action)
            return 0, 1.0, False, False, nested(DICTS, 40 if action else 0, 1)

    stub = korvantis_stub(serve_simulator(Sim, max_workers=1))
    done = threading.Event()
    try:
        for _ in range(5):
            # a stream that stays open after its request, as a client's may
            requests = itertools.chain([api.StepRequest(action=S(1))], iter(done.wait, True))
            with pytest.raises(grpc.RpcError) as err:
                list(stub.Step(requests, timeout=10))
            assert err.value.code() == grpc.StatusCode.UNKNOWN
            assert ("[Relaygate] The Step response is nested 122 messages deep"
                    in err.value.details())
        assert step(stub, 0)[0].info == S(1)
    finally:
        done.set()


def test_values_serialized_by_user_code_during_a_step_count_apart(tiny_world):
    """A deep value that user code serializes while the host writes a shallow
    response does not make that response deep, nor the other way round."""

    class Items(dict):
        def items(self):  # called by the writer, which takes a dict subclass field by field
            S(nested(TUPLES, 60, 1))  # deeper than the wire carries, in-process
            return super().items()

    class Sim(tiny_world):
        info = None

        def Step(self, action):
            return 0, 1.0, False, False, self.info

    gate = Relaygate(Sim)
    gate._recordfeed = RecordingFeed()
    gate._server_impl.info = {"part": Items(a=1)}
    (response,) = gate.Step(iter([api.StepRequest(action=S(0))]), None)
    assert D(response.info) == {"part": {"a": 1}}
    gate._server_impl.info = nested(DICTS, 33, Items(a=1))
    with pytest.raises(ValueError, match=r"^\[Relaygate\] The Step response is nested 104 "):
        list(gate.Step(iter([api.StepRequest(action=S(0))]), None))
