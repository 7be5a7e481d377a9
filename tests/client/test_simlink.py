"""Simlink against a scripted loopback server: construction, the error
wrapper and the failure paths."""

import sys

import grpc
import gymnasium as gym
import numpy as np
import pytest

from korvantis.grpc.client import simlink as simlink_module
from korvantis.grpc.client.simlink import Simlink, handle_grpc_errors
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.keybag import Keybag

GRPC = ["grpc"]

WRAPPED = ["init", "_observation_space_info", "observation_space_info", "_action_space_info",
           "action_space_info", "reset", "state", "action_space_sample", "step", "close",
           "set_scenario", "get_scenario", "set_render_mode", "get_render_mode", "get_render"]

# Operations that talk to the server, with their positional arguments.
REMOTE = [("_observation_space_info", ()), ("_action_space_info", ()), ("reset", ()),
          ("state", ()), ("action_space_sample", ()), ("step", (0,)), ("close", ()),
          ("get_scenario", ()), ("set_render_mode", ("human",)), ("get_render_mode", ()),
          ("get_render", ())]


def obs_sum(obs):
    return float(np.sum(obs))


def make_link(address, config=None):
    return Simlink("run-1", "sim-1", "env-1", address,
                   {"reward_func": obs_sum} if config is None else config)


@pytest.fixture
def log(record_log):
    return record_log("korvantis.grpc.client.simlink")


# ------------------------------------------------------------------ construction

def test_constructor_sets_its_attributes_in_order():
    config = {"reward_func": obs_sum, "other": 1}
    link = Simlink(runId="r", simId="s", envId="e", address="a", env_config_korvantis=config)
    assert list(vars(link)) == ["runId", "simId", "envId", "address", "reward_func",
                                "render_mode", "stop", "env_config_korvantis"]
    assert (link.runId, link.simId, link.envId, link.address) == ("r", "s", "e", "a")
    assert link.reward_func is obs_sum and link.render_mode is None and link.stop is False
    assert link.env_config_korvantis is config


def test_constructor_reads_reward_func_with_get():
    class Config:
        def __init__(self):
            self.asked = []

        def get(self, key, default):
            self.asked.append((key, default))
            return "rf"

    config = Config()
    assert make_link("a", config).reward_func == "rf"
    assert config.asked == [("reward_func", None)]
    assert make_link("a", {}).reward_func is None


def test_constructor_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        Simlink("r", "s", "e", "a", ["no", "get"])
    with pytest.raises(TypeError):
        Simlink("r", "s", "e", "a")


def test_metadata_is_one_shared_class_attribute():
    assert Simlink.metadata == {"render.modes": ["human"]}
    assert make_link("a").metadata is Simlink.metadata
    assert str(Simlink) == "<class 'korvantis.grpc.client.simlink.Simlink'>"


@pytest.mark.parametrize("name", WRAPPED)
def test_every_operation_is_named_wrapper(name):
    assert getattr(Simlink, name).__name__ == "wrapper"
    assert getattr(make_link("a"), name).__name__ == "wrapper"


# ------------------------------------------------------------------ the wrapper

def test_wrapper_passes_positional_arguments_and_results(log):
    wrapped = handle_grpc_errors(lambda *args: args)
    assert wrapped(1, "two") == (1, "two")
    assert wrapped() == ()
    assert wrapped(*range(30)) == tuple(range(30))
    assert log.calls == []


@pytest.mark.parametrize("name", WRAPPED)
def test_wrong_arguments_to_an_operation_are_logged_as_python_words_them(log, name):
    # Three arguments more than any operation takes: the decorated function
    # refuses them, and the wrapper logs what a Python function would say.
    takes = 2 if name in ("step", "set_scenario", "set_render_mode") else 1
    assert getattr(make_link("a"), name)(None, None, None) is None
    qualname = f"Simlink.{name}" if sys.version_info >= (3, 10) else name
    plural = "s" if takes > 1 else ""
    assert log.calls == [
        (f"{qualname}() takes {takes} positional argument{plural} but 4 were given", GRPC)]


def test_wrapper_refuses_keywords_before_calling(log):
    called = []
    wrapped = handle_grpc_errors(lambda *a, **k: called.append(1))
    with pytest.raises(TypeError, match="unexpected keyword argument 'action'"):
        wrapped(action=1)
    assert called == [] and log.calls == []


class FakeRpcError(grpc.RpcError):
    def code(self):
        return grpc.StatusCode.INTERNAL

    def details(self):
        return "went wrong"


def failing(exc):
    def f(*args):
        raise exc
    return f


@pytest.mark.parametrize("exc, line", [
    (FakeRpcError(), "StatusCode.INTERNAL: went wrong"),
    (ValueError("[Deserializer] Unsupported Type: <class 'int'>"),
     "[Deserializer] Unsupported Type: <class 'int'>"),
    (KeyError("k"), "'k'"),
])
def test_wrapper_logs_failures_with_the_grpc_tag(log, exc, line):
    assert handle_grpc_errors(failing(exc))(1) is None
    assert log.calls == [(line, GRPC)]


def test_wrapper_lets_base_exceptions_through(log):
    with pytest.raises(KeyboardInterrupt):
        handle_grpc_errors(failing(KeyboardInterrupt()))()
    assert log.calls == []


def test_wrapper_raises_the_loggers_own_failure(monkeypatch):
    class Broken:
        def log(self, *args):
            raise RuntimeError("logger down")

    monkeypatch.setattr(simlink_module, "logger", Broken())
    with pytest.raises(RuntimeError, match="logger down"):
        handle_grpc_errors(failing(ValueError("x")))()


def test_module_globals():
    from korvantis.proto.korvantis.v1 import main_pb2_grpc
    from korvantis.utils import logger as logger_module
    from korvantis.utils.deserializer import Deserializer
    from korvantis.utils.serializer import Serializer
    m = simlink_module
    assert (m.logger_util, m.grpc, m.api_v1, m.api_service_v1) == (
        logger_module, grpc, api, main_pb2_grpc)
    assert (m.Keybag, m.Serializer, m.Deserializer) == (Keybag, Serializer, Deserializer)
    assert m.logger.name == "korvantis.grpc.client.simlink"


# ------------------------------------------------------------------ before init

@pytest.mark.parametrize("name, args", REMOTE)
def test_before_init_every_call_logs_the_missing_client(log, name, args):
    link = make_link("127.0.0.1:1")
    assert getattr(link, name)(*args) is None
    assert log.calls == [("'Simlink' object has no attribute 'client'", GRPC)]


@pytest.mark.parametrize("name", ["observation_space_info", "action_space_info"])
def test_before_init_stored_spaces_are_missing(log, name):
    assert getattr(make_link("a"), name)() is None
    assert log.calls[0][1] == GRPC and "has no attribute" in log.calls[0][0]


# ------------------------------------------------------------------ no server

def test_init_without_a_server_logs_and_returns_none(log, dead_address):
    link = make_link(dead_address)
    assert link.init() is None
    tags = [["env-1"]] * 3 + [GRPC]
    assert [c[1] for c in log.calls] == tags
    assert log.messages[:3] == [f"Trying to connect on {dead_address}", "Initializing Client",
                                "Creating environment"]
    assert log.messages[3].startswith("StatusCode.UNAVAILABLE: ")
    assert hasattr(link, "channel") and hasattr(link, "client")
    assert not any(hasattr(link, a) for a in ("spec", "action_space", "observation_space"))


@pytest.mark.parametrize("name, args", REMOTE)
def test_without_a_server_every_call_logs_unavailable(log, dead_address, name, args):
    link = make_link(dead_address)
    link.init()
    del log.calls[:]
    assert getattr(link, name)(*args) is None
    assert len(log.calls) == 1
    message, tags = log.calls[0]
    assert tags == GRPC and message.startswith("StatusCode.UNAVAILABLE: ")


# ------------------------------------------------------------------ scripted server

def test_init_sequence_and_log_lines(log, scripted_server):
    servicer, address = scripted_server
    link = make_link(address)
    assert link.init() is None
    assert log.calls == [(f"Trying to connect on {address}", ["env-1"]),
                         ("Initializing Client", ["env-1"]),
                         ("Creating environment", ["env-1"]),
                         ("Getting Action Space", ["env-1"]),
                         ("Getting Observation Space", ["env-1"]),
                         ("Initialization Done", ["env-1"])]
    assert servicer.operations() == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]
    make = servicer.calls[0][1]
    assert (make.runId, make.envId) == ("run-1", "env-1")
    assert type(link.spec) is Keybag and link.spec.id == "env-1"
    assert link.action_space == gym.spaces.Discrete(2)
    assert isinstance(link.observation_space, gym.spaces.Box)
    assert link.action_space_info() is link.action_space
    assert link.observation_space_info() is link.observation_space
    assert servicer.operations() == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]


def test_failing_make_leaves_only_channel_and_client(log, scripted_server):
    servicer, address = scripted_server
    servicer.handlers["Make"] = failing(RuntimeError("no such env"))
    link = make_link(address)
    assert link.init() is None
    assert [c for c in log.calls if c[1] == GRPC] == log.calls[3:]
    assert len(log.calls) == 4
    assert log.messages[3].startswith("StatusCode.UNKNOWN: ")
    assert "no such env" in log.messages[3]
    assert hasattr(link, "channel") and hasattr(link, "client")
    assert not any(hasattr(link, a) for a in ("spec", "action_space", "observation_space"))
    del log.calls[:]
    assert link.observation_space_info() is None
    assert log.calls == [("'Simlink' object has no attribute 'observation_space'", GRPC)]


def test_failing_action_space_fetch_still_finishes_init(log, scripted_server):
    servicer, address = scripted_server
    servicer.handlers["ActionSpaceInfo"] = failing(RuntimeError("no action space"))
    link = make_link(address)
    assert link.init() is None
    assert log.messages[3] == "Getting Action Space"
    assert log.calls[4][1] == GRPC and log.messages[4].startswith("StatusCode.UNKNOWN: ")
    assert log.messages[5:] == ["Getting Observation Space", "Initialization Done"]
    assert link.action_space is None
    assert isinstance(link.observation_space, gym.spaces.Box)
    assert log.calls[-1] == ("Initialization Done", ["env-1"])
    assert servicer.operations() == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]


def test_step_stream_without_a_response_returns_none_silently(log, scripted_server):
    servicer, address = scripted_server

    def no_response(requests, _):
        for _req in requests:
            pass
        return iter(())

    servicer.handlers["Step"] = no_response
    link = make_link(address)
    link.init()
    del log.calls[:]
    assert link.step(1) is None
    assert log.calls == []
    assert servicer.operations()[-1] == "Step"


def test_step_reads_only_the_first_response(scripted_server):
    servicer, address = scripted_server
    S = simlink_module.Serializer.serialize

    def two(requests, _):
        for _req in requests:
            yield api.StepResponse(observation=S(1.0), reward=-5.0, terminated=True,
                                   truncated=False, info=S({"n": 1}))
            yield api.StepResponse(observation=S(2.0), reward=-6.0, terminated=False,
                                   truncated=True, info=S({"n": 2}))

    servicer.handlers["Step"] = two
    link = make_link(address, {"reward_func": lambda obs: ("reward of", obs)})
    link.init()
    assert link.step(1) == (1.0, ("reward of", 1.0), True, False, {"n": 1})


def test_each_step_opens_one_stream_with_one_request(scripted_server):
    servicer, address = scripted_server
    streams = []

    def counting(requests, _):
        seen = []
        streams.append(seen)
        for req in requests:
            seen.append(simlink_module.Deserializer.deserialize(req.action))
            yield api.StepResponse(observation=simlink_module.Serializer.serialize(0.0),
                                   info=simlink_module.Serializer.serialize({}))

    servicer.handlers["Step"] = counting
    link = make_link(address)
    link.init()
    for action in (0, 1, 1):
        assert link.step(action) is not None
    assert streams == [[0], [1], [1]]


def test_step_by_keyword_is_refused_by_position_it_steps(log, scripted_server):
    servicer, address = scripted_server
    link = make_link(address)
    link.init()
    del log.calls[:]
    n_calls = len(servicer.calls)
    with pytest.raises(TypeError):
        link.step(action=1)
    assert log.calls == [] and len(servicer.calls) == n_calls
    obs, reward, terminated, truncated, info = link.step(1)
    assert reward == pytest.approx(0.75) and (terminated, truncated, info) == (False, False, {})


def test_step_without_reward_function_logs_every_time(log, scripted_server):
    _, address = scripted_server
    link = make_link(address, {})
    link.init()
    del log.calls[:]
    assert link.step(0) is None and link.step(1) is None
    assert log.calls == [("'NoneType' object is not callable", GRPC)] * 2


def test_reward_function_base_exception_passes_through(scripted_server):
    _, address = scripted_server

    def interrupt(obs):
        raise KeyboardInterrupt

    link = make_link(address, {"reward_func": interrupt})
    link.init()
    with pytest.raises(KeyboardInterrupt):
        link.step(0)


def test_step_encoding_error_is_logged(log, scripted_server):
    _, address = scripted_server
    link = make_link(address)
    link.init()
    del log.calls[:]
    assert link.step(object()) is None
    assert log.calls == [("[Serializer] Unsupported Type: <class 'object'>", GRPC)]


@pytest.mark.parametrize("actions, expected", [([], []), ([1], [1]), ([1, 0], [1, 0])])
def test_action_space_sample_decodes_every_element(scripted_server, actions, expected):
    servicer, address = scripted_server
    S = simlink_module.Serializer.serialize
    servicer.handlers["ActionSpaceSample"] = lambda req, _: api.ActionSpaceSampleResponse(
        action=[S(a) for a in actions])
    link = make_link(address)
    link.init()
    assert link.action_space_sample() == expected


@pytest.mark.parametrize("response, r", [
    (dict(), None),
    (dict(r=0.0), 0.0),
    (dict(r=-2.5), -2.5),
])
def test_state_reads_r_as_a_plain_optional_number(scripted_server, response, r):
    servicer, address = scripted_server
    S = simlink_module.Serializer.serialize
    servicer.handlers["State"] = lambda req, _: api.StateResponse(
        s=S([1, 2]), a=S(1), s_next=S(None), a_next=S("x"), **response)
    link = make_link(address)
    link.init()
    s, a, got_r, s_next, a_next = link.state()
    assert list(s) == [1, 2] and a == 1 and s_next is None and a_next == "x"
    assert got_r == r and (r is not None or got_r is None)


def test_set_render_mode_stores_the_mode_even_when_the_call_fails(log, dead_address):
    link = make_link(dead_address)
    link.init()
    assert link.set_render_mode("rgb_array") is None
    assert link.render_mode == "rgb_array"
    assert log.calls[-1][1] == GRPC


def test_set_render_mode_sends_the_mode_and_returns_the_response(scripted_server):
    servicer, address = scripted_server
    link = make_link(address)
    link.init()
    response = link.set_render_mode("rgb_array")
    assert type(response) is api.SetRenderModeResponse
    assert servicer.calls[-1][1].mode == "rgb_array"


def test_get_scenario_returns_the_message_undecoded(scripted_server):
    _, address = scripted_server
    link = make_link(address)
    link.init()
    assert type(link.get_scenario()) is api.GetScenarioResponse


def test_set_scenario_of_a_bare_entry_fails_and_logs(log, scripted_server):
    servicer, address = scripted_server
    link = make_link(address)
    link.init()
    del log.calls[:]
    assert link.set_scenario(object()) is None
    assert log.calls[0][1] == GRPC and log.messages[0].startswith("[Serializer] Unsupported Type")
    assert "SetScenario" not in servicer.operations()


def test_close_then_step_uses_the_same_channel(scripted_server):
    servicer, address = scripted_server
    link = make_link(address)
    link.init()
    channel = link.channel
    assert link.close() is None
    assert link.step(0) is not None
    assert link.channel is channel
    assert servicer.operations()[-2:] == ["Close", "Step"]


def test_second_init_opens_a_new_channel(scripted_server):
    _, address = scripted_server
    link = make_link(address)
    link.init()
    first = link.channel
    link.init()
    assert link.channel is not first
    assert link.reset() is not None
