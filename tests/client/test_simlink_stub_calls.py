"""Simlink's calls on its stub and codec, checked without a network: a
recording stand-in replaces the stub (and, for `init`, the gRPC library and
the stub class), so every request, argument shape and decoding step is seen."""

import sys
import types

import grpc
import gymnasium as gym
import pytest

from korvantis.agent.scenario.scenario import Scenario
from korvantis.grpc.client import simlink as simlink_module
from korvantis.grpc.client.simlink import Simlink, handle_grpc_errors
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.keybag import Keybag
from korvantis.utils.serializer import Serializer

S = Serializer.serialize
GRPC = ["grpc"]


class RecordingStub:
    """Stands in for `KorvantisStub`: keeps (operation, args, kwargs) and
    answers from `answers[operation](*args)`."""

    def __init__(self, answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answers[name](*args)

        return call


def space_answer(space):
    return Formpacker.wrap_in_space(S(space))


def default_answers():
    return {
        "Make": lambda req: api.MakeResponse(spec=S({"id": req.envId, "max_episode_steps": 5})),
        "ObservationSpaceInfo": lambda req: api.ObservationSpaceInfoResponse(
            result=space_answer(gym.spaces.Box(-1.0, 1.0, (2,)))),
        "ActionSpaceInfo": lambda req: api.ActionSpaceInfoResponse(
            result=space_answer(gym.spaces.Discrete(3))),
        "ActionSpaceSample": lambda req: api.ActionSpaceSampleResponse(action=[S("a"), S("b")]),
        "Reset": lambda req: api.ResetResponse(observation=S("obs"), info=S("info")),
        "State": lambda req: api.StateResponse(s=S("s"), a=S("a"), r=2.5, s_next=S("s_next"),
                                               a_next=S("a_next")),
        "Close": lambda req: api.CloseResponse(),
        "SetScenario": lambda req: api.SetScenarioResponse(),
        "GetScenario": lambda req: api.GetScenarioResponse(),
        "SetRenderMode": lambda req: api.SetRenderModeResponse(),
        "GetRenderMode": lambda req: api.GetRenderModeResponse(render_mode=S("rgb_array")),
        "GetRender": lambda req: api.GetRenderResponse(image=S("frame")),
        "Step": lambda requests: iter([api.StepResponse(
            observation=S("obs"), info=S("info"), reward=99.0, terminated=True,
            truncated=False)]),
    }


@pytest.fixture
def log(record_log):
    return record_log("korvantis.grpc.client.simlink")


@pytest.fixture
def link():
    """A Simlink whose `client` is a RecordingStub (no `init`, no channel)."""
    made = Simlink("run-1", "sim-1", "env-1", "127.0.0.1:1",
                   {"reward_func": lambda obs: ("reward of", obs)})
    made.client = RecordingStub(default_answers())
    return made


@pytest.fixture
def decoded(monkeypatch):
    """Values decoded through the module's `Deserializer`, in order."""
    seen = []

    class RecordingDeserializer:
        @staticmethod
        def deserialize(message):
            value = Deserializer.deserialize(message)
            seen.append(value)
            return value

    monkeypatch.setattr(simlink_module, "Deserializer", RecordingDeserializer)
    return seen


@pytest.fixture
def encoded(monkeypatch):
    """Values encoded through the module's `Serializer`, in order."""
    seen = []

    class RecordingSerializer:
        @staticmethod
        def serialize(value):
            seen.append(value)
            return Serializer.serialize(value)

    monkeypatch.setattr(simlink_module, "Serializer", RecordingSerializer)
    return seen


# ------------------------------------------------------------------ unary calls

SCENARIO = Scenario({"c": [3]})

UNARY = [
    ("_observation_space_info", (), "ObservationSpaceInfo", api.ObservationSpaceInfoRequest()),
    ("_action_space_info", (), "ActionSpaceInfo", api.ActionSpaceInfoRequest()),
    ("reset", (), "Reset", api.ResetRequest()),
    ("state", (), "State", api.StateRequest()),
    ("action_space_sample", (), "ActionSpaceSample", api.ActionSpaceSampleRequest()),
    ("close", (), "Close", api.CloseRequest()),
    ("set_scenario", (SCENARIO,), "SetScenario",
     api.SetScenarioRequest(scenario=S(SCENARIO))),
    ("get_scenario", (), "GetScenario", api.GetScenarioRequest()),
    ("set_render_mode", ("rgb_array",), "SetRenderMode",
     api.SetRenderModeRequest(mode="rgb_array")),
    ("get_render_mode", (), "GetRenderMode", api.GetRenderModeRequest()),
    ("get_render", (), "GetRender", api.GetRenderRequest()),
]


@pytest.mark.parametrize("name, args, operation, request_message", UNARY,
                         ids=[u[0] for u in UNARY])
def test_each_operation_sends_one_request_and_nothing_else(log, link, name, args, operation,
                                                           request_message):
    getattr(link, name)(*args)
    [(called, call_args, call_kwargs)] = link.client.calls
    assert called == operation
    assert call_kwargs == {}  # no timeout, metadata, credentials or wait-for-ready
    [sent] = call_args
    assert type(sent) is type(request_message) and sent == request_message
    assert log.calls == []


@pytest.mark.parametrize("name, attribute", [("observation_space_info", "observation_space"),
                                             ("action_space_info", "action_space")])
def test_stored_space_readers_make_no_call(link, name, attribute):
    stored = object()
    setattr(link, attribute, stored)
    assert getattr(link, name)() is stored
    assert link.client.calls == []


@pytest.mark.parametrize("name, operation", [("get_scenario", "GetScenario"),
                                             ("set_render_mode", "SetRenderMode")])
def test_response_message_itself_is_returned(link, name, operation):
    response = link.client.answers[operation](None)
    link.client.answers[operation] = lambda req: response
    args = ("human",) if name == "set_render_mode" else ()
    assert getattr(link, name)(*args) is response


@pytest.mark.parametrize("name, args", [("close", ()), ("set_scenario", (SCENARIO,))])
def test_close_and_set_scenario_return_none(link, name, args):
    link.client.answers = dict(link.client.answers)
    link.client.answers["Close"] = lambda req: "ignored"
    link.client.answers["SetScenario"] = lambda req: "ignored"
    assert getattr(link, name)(*args) is None


# ------------------------------------------------------------------ decoding

@pytest.mark.parametrize("name, expected_result, expected_decoded", [
    ("reset", ("obs", "info"), ["obs", "info"]),
    ("state", ("s", "a", 2.5, "s_next", "a_next"), ["s", "a", "s_next", "a_next"]),
    ("action_space_sample", ["a", "b"], ["a", "b"]),
    ("get_render_mode", "rgb_array", ["rgb_array"]),
    ("get_render", "frame", ["frame"]),
    ("get_scenario", api.GetScenarioResponse(), []),
    ("set_render_mode", api.SetRenderModeResponse(), []),
])
def test_decoded_fields_and_their_order(link, decoded, name, expected_result, expected_decoded):
    args = ("human",) if name == "set_render_mode" else ()
    assert getattr(link, name)(*args) == expected_result
    assert decoded == expected_decoded


def test_action_space_sample_returns_a_new_list(link):
    first, second = link.action_space_sample(), link.action_space_sample()
    assert type(first) is list and first == second and first is not second


def test_set_scenario_and_step_encode_through_the_serializer(link, encoded):
    action = [0.5]
    link.set_scenario(SCENARIO)
    link.step(action)
    assert len(encoded) == 2 and encoded[0] is SCENARIO and encoded[1] is action


def test_set_render_mode_sends_the_mode_unencoded(link, encoded):
    link.set_render_mode("rgb_array")
    assert encoded == []
    assert link.client.calls[0][1][0].mode == "rgb_array"


# ------------------------------------------------------------------ step

def test_step_opens_a_stream_of_one_request_and_reads_one_response(link, decoded):
    produced = []
    reward_calls = []

    def responses():
        for n in range(3):
            produced.append(n)
            yield api.StepResponse(observation=S(f"obs{n}"), info=S(f"info{n}"), reward=-1.0,
                                   terminated=True, truncated=True)

    link.client.answers["Step"] = lambda requests: responses()

    def reward_func(obs):
        reward_calls.append((obs, list(decoded)))
        return 42

    link.reward_func = reward_func
    assert link.step(1) == ("obs0", 42, True, True, "info0")
    [(operation, (requests,), kwargs)] = link.client.calls
    assert operation == "Step" and kwargs == {}
    assert iter(requests) is requests  # an iterator, not a list
    assert list(requests) == [api.StepRequest(action=S(1))]
    assert produced == [0]  # responses after the first are not read
    # The observation and the info are decoded before the reward is computed.
    assert reward_calls == [("obs0", ["obs0", "info0"])]


def test_step_reward_is_computed_on_the_client(link):
    # The server's reward (99.0) is never read.
    assert link.step(0) == ("obs", ("reward of", "obs"), True, False, "info")


def test_step_reads_reward_func_at_each_call(link):
    link.reward_func = lambda obs: "later"
    assert link.step(0)[1] == "later"


# ------------------------------------------------------------------ init

class FakeChannel:
    def __init__(self):
        self.closed = False

    def close(self):
        self.closed = True


class FakeGrpc:
    """Stands in for the module global `grpc`: records `insecure_channel`."""

    RpcError = grpc.RpcError

    def __init__(self):
        self.calls = []
        self.channels = []

    @property
    def channel(self):
        return self.channels[0]

    def insecure_channel(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.channels.append(FakeChannel())
        return self.channels[-1]


@pytest.fixture
def wire(monkeypatch):
    """(fake grpc, stub classes made, stubs) installed in the module."""
    fake_grpc = FakeGrpc()
    made = []

    def stub_class(*args, **kwargs):
        made.append((args, kwargs))
        stub = RecordingStub(default_answers())
        made.append(stub)
        return stub

    monkeypatch.setattr(simlink_module, "grpc", fake_grpc)
    monkeypatch.setattr(simlink_module, "api_service_v1",
                        types.SimpleNamespace(KorvantisStub=stub_class))
    return fake_grpc, made


def test_init_calls_and_log_lines(log, wire):
    fake_grpc, made = wire
    link = Simlink("run-9", "sim-9", "env-9", 4321, {})
    assert link.init() is None
    # no credentials; gRPC's message-size limits lifted
    assert fake_grpc.calls == [((4321,), {"options": [("grpc.max_send_message_length", -1),
                                                      ("grpc.max_receive_message_length", -1)]})]
    (stub_args, stub_kwargs), stub = made
    assert stub_args == (fake_grpc.channel,) and stub_kwargs == {}
    assert link.channel is fake_grpc.channel and link.client is stub
    assert [c[0] for c in stub.calls] == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]
    assert all(len(c[1]) == 1 and c[2] == {} for c in stub.calls)
    assert stub.calls[0][1][0] == api.MakeRequest(runId="run-9", envId="env-9")
    assert type(link.spec) is Keybag and link.spec == {"id": "env-9", "max_episode_steps": 5}
    assert link.action_space == gym.spaces.Discrete(3)
    assert link.observation_space == gym.spaces.Box(-1.0, 1.0, (2,))
    assert log.messages == ["Trying to connect on 4321", "Initializing Client",
                            "Creating environment", "Getting Action Space",
                            "Getting Observation Space", "Initialization Done"]
    for message, tags in log.calls:
        assert len(tags) == 1 and tags[0] is link.envId


def test_channels_are_never_closed(log, wire):
    fake_grpc, made = wire
    link = Simlink("r", "s", "e", "a", {})
    link.init()
    link.close()
    link.init()  # a new channel and stub replace the old ones
    assert len(fake_grpc.channels) == 2 and link.channel is fake_grpc.channels[1]
    assert link.client is made[3]
    assert not any(channel.closed for channel in fake_grpc.channels)
    assert [c[0] for c in made[1].calls][-1] == "Close"


def test_init_reaches_the_space_fetches_through_the_instance(log, wire):
    class Custom(Simlink):
        def _action_space_info(self):
            return "custom action space"

    link = Custom("r", "s", "e", "a", {})
    link.init()
    assert link.action_space == "custom action space"
    assert [c[0] for c in wire[1][1].calls] == ["Make", "ObservationSpaceInfo"]


def test_failing_observation_space_fetch_still_finishes_init(log, wire):
    _, made = wire

    def failing_stub(*args):
        stub = RecordingStub(default_answers())

        def broken(req):
            raise ValueError("no observation space")

        stub.answers["ObservationSpaceInfo"] = broken
        return stub

    simlink_module.api_service_v1.KorvantisStub = failing_stub
    link = Simlink("r", "s", "e", "a", {})
    assert link.init() is None
    assert link.observation_space is None and link.action_space == gym.spaces.Discrete(3)
    assert log.calls[-2:] == [("no observation space", GRPC), ("Initialization Done", ["e"])]


def test_failing_channel_leaves_nothing_after_it(log, monkeypatch):
    class NoChannel(FakeGrpc):
        def insecure_channel(self, *args, **kwargs):
            raise RuntimeError("bad target")

    monkeypatch.setattr(simlink_module, "grpc", NoChannel())
    link = Simlink("r", "s", "e", "a", {})
    assert link.init() is None
    assert log.calls == [("Trying to connect on a", ["e"]), ("bad target", GRPC)]
    assert not any(hasattr(link, a) for a in ("channel", "client", "spec"))


# ------------------------------------------------------------------ the wrapper

def test_wrapper_binds_like_a_function(link):
    assert Simlink.step is vars(Simlink)["step"]
    bound = link.step
    assert bound.__self__ is link and bound.__func__ is vars(Simlink)["step"]

    class Holder:
        call = handle_grpc_errors(lambda *args: args)

    holder = Holder()
    assert holder.call(1, 2) == (holder, 1, 2)


def test_wrapper_is_new_at_each_decoration():
    def f():
        return 1

    assert handle_grpc_errors(f) is not handle_grpc_errors(f)
    assert handle_grpc_errors(f).__name__ == "wrapper"


def test_each_log_call_gets_a_new_tag_list(log):
    failing = handle_grpc_errors(lambda: 1 / 0)
    failing()
    log.calls[0][1].append("changed by the logger")
    failing()
    assert log.calls[1] == ("division by zero", GRPC)
    assert log.calls[0][1] is not log.calls[1][1]


def test_wrapper_reads_logger_and_rpc_error_at_failure_time(monkeypatch, log):
    class OtherGrpc:
        RpcError = KeyError

    monkeypatch.setattr(simlink_module, "grpc", OtherGrpc)
    err = KeyError("k")
    err.code = lambda: "CODE"
    err.details = lambda: "DETAILS"

    def raiser():
        raise err

    assert handle_grpc_errors(raiser)() is None
    assert log.calls == [("CODE: DETAILS", GRPC)]


def test_wrapper_logs_while_the_failure_is_being_handled(monkeypatch):
    err = ValueError("seen")
    current = []

    class Recorder:
        def log(self, *args):
            current.append(sys.exc_info()[1])

    monkeypatch.setattr(simlink_module, "logger", Recorder())

    def raiser():
        raise err

    handle_grpc_errors(raiser)()
    assert current == [err]
