"""Simlink end to end against a served simulator (Relaygate over loopback)."""

import json

import gymnasium as gym
import numpy as np
import pytest

from korvantis.agent.scenario.scenario import Scenario
from korvantis.examples.gymworld import Gymworld
from korvantis.grpc.client.simlink import Simlink
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils.keybag import Keybag

SPEC_KEYS = ["id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
             "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility",
             "kwargs"]


@pytest.fixture
def log(record_log):
    return record_log("korvantis.grpc.client.simlink")


@pytest.fixture
def tiny(serve_simulator, tiny_world, log):
    """(served TinyWorld, initialised Simlink); reward = minus the first
    observation element, so a client-side reward is told from the server's."""
    served = serve_simulator(tiny_world)
    link = Simlink("run-7", "sim-7", "Tiny-v0", served.address,
                   {"reward_func": lambda obs: -float(obs[0])})
    link.init()
    assert log.calls[-1] == ("Initialization Done", ["Tiny-v0"])
    return served, link


def test_init_against_the_reference_simulator(serve_simulator, log, spec_mapping):
    served = serve_simulator(Gymworld)
    link = Simlink("run-1", "sim-1", "CartPole-v1", served.address, {"reward_func": len})
    assert link.init() is None
    assert all(tags == ["CartPole-v1"] for _, tags in log.calls)
    assert len(log.calls) == 6
    assert served.servicer.run_id == "run-1"

    spec = link.spec
    assert type(spec) is Keybag and sorted(spec) == sorted(SPEC_KEYS)
    expected = gym.spec("CartPole-v1")
    for key, value in list(spec_mapping(expected).items())[:-1]:
        assert getattr(spec, key) == value, key
    assert type(spec.kwargs) is dict  # a plain dict: no attribute access inside
    assert (spec.id, spec.max_episode_steps) == ("CartPole-v1", 500)

    assert link.action_space == gym.spaces.Discrete(2)
    assert isinstance(link.observation_space, gym.spaces.Box)
    assert link.observation_space.shape == (4,)
    assert np.allclose(link.observation_space.high, expected.make().observation_space.high)


def test_random_episode_against_the_reference_simulator(serve_simulator, log):
    served = serve_simulator(Gymworld)
    link = Simlink("run-1", "sim-1", "CartPole-v1", served.address,
                   {"reward_func": lambda obs: 1.0})
    link.init()
    link.action_space.seed(1)
    obs, info = link.reset()
    assert link.observation_space.contains(obs.astype(np.float32)) and info == {}
    for n in range(1, 501):
        obs, reward, terminated, truncated, info = link.step(link.action_space.sample())
        assert reward == 1.0 and obs.shape == (4,)
        if terminated or truncated:
            break
    assert terminated or truncated
    assert [c for c in log.calls if c[1] == ["grpc"]] == []


class RecordingGymworld(Gymworld):
    """The reference simulator, keeping the rewards its environment gave."""

    def __init__(self):
        super().__init__()
        self.rewards = []

    def Step(self, action):
        result = super().Step(action)
        self.rewards.append(result[1])
        return result


class RewardInInfo(RecordingGymworld):
    """A simulator of one's own that puts its reward into `info`, as the README shows."""

    def Step(self, action):
        observation, reward, terminated, truncated, info = super().Step(action)
        return observation, reward, terminated, truncated, {**info, "reward": float(reward)}


@pytest.mark.parametrize("world", [RecordingGymworld, RewardInInfo], ids=["state", "info"])
def test_the_simulators_reward_reaches_the_client_as_the_readme_says(serve_simulator, log,
                                                                     world):
    """`step` returns reward_func's reward, never the simulator's; the simulator's
    reward of the latest step is the third value of `state()`, and reaches
    `step`'s info when the simulator puts it there (Pendulum: rewards that vary)."""
    served = serve_simulator(world)
    link = Simlink("run-1", "sim-1", "Pendulum-v1", served.address,
                   {"reward_func": lambda obs: 7.0})
    link.init()
    link.action_space.seed(3)
    link.reset()
    assert link.state()[2] is None
    for _ in range(5):
        _, reward, _, _, info = link.step(link.action_space.sample())
        _, _, sim_reward, _, _ = link.state()
        assert reward == 7.0
        assert sim_reward == float(served.sim.rewards[-1])
        assert info == ({"reward": sim_reward} if world is RewardInInfo else {})
    assert len(set(served.sim.rewards)) == 5
    assert [c for c in log.calls if c[1] == ["grpc"]] == []


def test_reset_step_and_state(tiny):
    served, link = tiny
    assert link.state() == (None, None, None, None, None)

    obs, info = link.reset()
    assert list(obs) == [0.0, 0.0] and info == {"episode": 1}
    s, a, r, s_next, a_next = link.state()
    assert list(s) == [0.0, 0.0] and (a, r, s_next, a_next) == (None, None, None, None)

    obs, reward, terminated, truncated, info = link.step(1)
    assert list(obs) == [1.0, 1.0]
    assert reward == -1.0  # computed on the client; the server's reward was 1.0
    assert (terminated, truncated, info) == (False, False, {"t": 1})
    s, a, r, s_next, a_next = link.state()
    assert (s, a) == (None, None)
    assert r == 1.0 and type(r) is float  # the server's reward, read as a plain number
    assert list(s_next) == [1.0, 1.0] and a_next == 1

    link.step(0)
    s, a, r, s_next, a_next = link.state()
    assert list(s) == [1.0, 1.0] and a == 1 and r == 2.0
    assert list(s_next) == [2.0, 0.0] and a_next == 0
    assert served.sim.operations()[-2:] == ["Step", "Step"]


def test_step_until_terminated(tiny):
    _, link = tiny
    link.reset()
    results = [link.step(1) for _ in range(10)]
    assert [r[2] for r in results] == [False] * 9 + [True]
    assert results[-1][4] == {"t": 10}


def test_action_space_sample_is_a_list_of_one(tiny):
    served, link = tiny
    assert link.action_space_sample() == [1]
    assert served.sim.operations()[-1] == "ActionSpaceSample"


def test_scenario_set_and_get(tiny, log):
    served, link = tiny
    scenario = Scenario({"r": [0.5, 2.25], "c": [3], "p": "x", "n": 4})
    assert link.set_scenario(scenario) is None

    name, (request,) = served.sim.calls[-1]
    assert name == "SetScenario" and type(request) is api.SetScenarioRequest
    sent = Scenario.from_proto(request)
    assert sent == scenario and scenario == sent

    response = link.get_scenario()
    assert type(response) is api.GetScenarioResponse
    back = Scenario.from_proto(response)
    assert back == scenario and scenario == back
    assert [c for c in log.calls if c[1] == ["grpc"]] == []


def test_render_mode_and_frame(tiny):
    served, link = tiny
    response = link.set_render_mode("rgb_array")
    assert type(response) is api.SetRenderModeResponse
    assert link.render_mode == "rgb_array"
    assert served.sim.calls[-1] == ("SetRenderMode", ("rgb_array",))
    assert link.get_render_mode() == "rgb_array"
    frame = link.get_render()
    assert frame.dtype == np.uint8 and frame.shape == (2, 2, 3)
    assert np.array_equal(frame, np.arange(12, dtype=np.uint8).reshape(2, 2, 3))


def test_close_then_step(tiny, log):
    served, link = tiny
    link.reset()
    assert link.close() is None
    assert link.step(1) is not None
    assert served.sim.operations()[-2:] == ["Close", "Step"]
    assert [c for c in log.calls if c[1] == ["grpc"]] == []


def test_server_side_failure_is_logged_with_the_grpc_tag(serve_simulator, tiny_world, log):
    class Broken(tiny_world):
        def Reset(self):
            raise RuntimeError("simulator fell over")

    served = serve_simulator(Broken)
    link = Simlink("r", "s", "Tiny-v0", served.address, {"reward_func": len})
    link.init()
    del log.calls[:]
    assert link.reset() is None
    [(message, tags)] = log.calls
    assert tags == ["grpc"] and message.startswith("StatusCode.UNKNOWN: ")


def test_steps_with_the_historian_on(serve_simulator, tiny_world, sidecar, log):
    served = serve_simulator(tiny_world, historian=True)
    link = Simlink("run-h", "sim-h", "Tiny-v0", served.address, {"reward_func": len})
    link.init()
    link.reset()
    for _ in range(3):
        assert link.step(0) is not None
    entries = sidecar.wait_for_entries(2 * (4 + 3))
    events = [json.loads(e["event"]) for e in entries]
    steps = [e for e in events if e["method"] == "Step"]
    assert [e["category"] for e in steps] == ["req", "res"] * 3
    assert {e["run_id"] for e in steps} == {"run-h"}


def test_observations_and_actions_beyond_grpc_default_limit(serve_simulator, tiny_world, log):
    """gRPC refuses messages over 4 MiB unless told otherwise: a 64 MiB action
    and a 64 MiB observation (plus a 64 MiB info value) cross intact, through
    the host's server and Simlink's channel."""
    size = 64 << 20
    rng = np.random.default_rng(7)
    frame = rng.integers(0, 256, size=size, dtype=np.uint8).reshape(4096, 4096, 4)
    sent = rng.integers(0, 256, size=size, dtype=np.uint8)
    seen = []

    class BigWorld(tiny_world):
        def Reset(self):
            return frame, {}

        def Step(self, action):
            seen.append(action)
            return frame, 1.0, False, False, {"copy": frame[::-1]}

    served = serve_simulator(BigWorld)
    link = Simlink("run-b", "sim-b", "Big-v0", served.address, {"reward_func": lambda obs: 0.0})
    link.init()
    obs, info = link.reset()
    assert obs.shape == frame.shape and np.array_equal(obs, frame) and info == {}
    obs, reward, terminated, truncated, info = link.step(sent)
    assert [c for c in log.calls if c[1] == ["grpc"]] == []
    assert np.array_equal(seen[0], sent)
    assert obs.dtype == np.uint8 and np.array_equal(obs, frame)
    assert np.array_equal(info["copy"], frame[::-1])
    assert (reward, terminated, truncated) == (0.0, False, False)


# ---------------------------------------------------------------- what the wire refuses

def grpc_logs(log):
    return [message for message, tags in log.calls if tags == ["grpc"]]


@pytest.mark.parametrize("info, text, remedied", [
    ({"x": np.float32(0.5)}, "[Serializer] Unsupported Type: " + str(np.float32), {"x": 0.5}),
    ({"x": np.bool_(True)}, "[Serializer] Unsupported Type: " + str(np.bool_), {"x": True}),
    ({"x": np.uint8(3)}, "[Serializer] Unsupported Type: " + str(np.uint8), {"x": 3}),
    ({"x": 2**31}, "Value out of range: 2147483648", {"x": np.int64(2**31)}),
    ({7: 1}, "[Serializer] Unsupported map key type: <class 'int'>: the key 7 is not text, "
             "and map keys must be text", {"7": 1}),
], ids=["float32", "bool_", "uint8", "int-beyond-32-bits", "key-not-text"])
def test_a_result_the_writer_refuses_fails_the_call_after_the_host_ran_it(
        serve_simulator, tiny_world, log, info, text, remedied):
    """A simulator whose `Reset` or `Step` info holds a value or key the writer
    refuses: the client logs the writer's error and gets None, after the host has
    reset or stepped; the info converted as the README says crosses."""

    class Refused(tiny_world):
        def Reset(self):
            observation, _ = super().Reset()
            return observation, self.info

        def Step(self, action):
            *result, _ = super().Step(action)
            return (*result, self.info)

    Refused.info = info
    served = serve_simulator(Refused)
    link = Simlink("run-r", "sim-r", "Tiny-v0", served.address, {"reward_func": len})
    link.init()
    del log.calls[:]
    assert link.reset() is None
    assert link.step(1) is None
    assert served.sim.operations()[-2:] == ["Reset", "Step"]
    assert served.sim.t == 1  # the host stepped
    messages = grpc_logs(log)
    assert len(messages) == 2 and all(m.endswith(text) for m in messages), messages
    _, _, r, s_next, a_next = link.state()
    assert r == 1.0 and a_next == 1 and list(s_next) == [1.0, 1.0]

    served.sim.info = remedied
    assert link.reset()[1] == remedied
    assert link.step(0)[4] == remedied
    assert len(grpc_logs(log)) == 2


# ---------------------------------------------------------------- nesting over the wire

def nested(wrap, depth, innermost):
    value = innermost
    for _ in range(depth):
        value = wrap(value)
    return value


def same(sent, got):
    """Equal, and of the same kinds all the way down."""
    if isinstance(sent, dict):
        return type(got) is dict and sent.keys() == got.keys() and all(
            same(sent[k], got[k]) for k in sent)
    if isinstance(sent, tuple):
        return type(got) is tuple and len(sent) == len(got) and all(map(same, sent, got))
    if isinstance(sent, np.ndarray):
        return isinstance(got, np.ndarray) and np.array_equal(sent, got)
    return type(got) is type(sent) and got == sent


TUPLES, DICTS = (lambda v: (v,)), (lambda v: {"k": v})
TUPLE_SPACES = lambda s: gym.spaces.Tuple([s])  # noqa: E731
DICT_SPACES = lambda s: gym.spaces.Dict({"k": s})  # noqa: E731

# (where the value goes, how it nests, the innermost value, the deepest that
# crosses): the limits the README states, protobuf's parser reading a message
# and 100 levels inside it. An action of 50 tuples is refused by the host,
# whose gRPC server then cannot stop: tests/server/test_serve.py drives that
# one against a host process.
DEPTH_LIMITS = {
    "step-observation-tuples": ("step observation", TUPLES, 1, 49),
    "step-info-dicts": ("step info", DICTS, 1, 33),
    "reset-observation-dicts-of-arrays": ("reset observation", DICTS, np.arange(2), 32),
    "action-dicts": ("action", DICTS, "a", 33),
    "sample-dicts": ("sample", DICTS, 1, 33),
    "observation-space-tuples": ("observation_space", TUPLE_SPACES, gym.spaces.Discrete(3), 49),
    "observation-space-dicts": ("observation_space", DICT_SPACES, gym.spaces.Discrete(3), 32),
    "action-space-tuples-of-boxes": ("action_space", TUPLE_SPACES, gym.spaces.Box(0, 1, (2,)), 48),
    "action-space-dicts-of-boxes": ("action_space", DICT_SPACES, gym.spaces.Box(0, 1, (2,)), 32),
}

# The simulator operation that each place reaches.
OPERATION = {"step observation": "Step", "step info": "Step", "reset observation": "Reset",
             "action": "Step", "sample": "ActionSpaceSample",
             "observation_space": "ObservationSpaceInfo", "action_space": "ActionSpaceInfo"}


@pytest.mark.parametrize("where, wrap, innermost, limit", DEPTH_LIMITS.values(),
                         ids=DEPTH_LIMITS.keys())
def test_nesting_crosses_the_wire_up_to_its_limit_and_fails_cleanly_beyond(
        serve_simulator, tiny_world, log, where, wrap, innermost, limit):
    class Deep(tiny_world):
        value = 0
        observation_space = action_space = gym.spaces.Discrete(2)

        def ObservationSpaceInfo(self):
            super().ObservationSpaceInfo()
            return self.observation_space

        def ActionSpaceInfo(self):
            super().ActionSpaceInfo()
            return self.action_space

        def ActionSpaceSample(self):
            super().ActionSpaceSample()
            return self.value

        def Reset(self):
            super().Reset()
            return self.value, {}

        def Step(self, action):
            self.calls.append(("Step", (action,)))
            if where == "step info":
                return 0, 1.0, False, False, self.value
            return self.value, 1.0, False, False, {}

    served = serve_simulator(Deep)
    sim = served.sim

    def cross(value):
        """What `value` arrives as, or None when its call failed."""
        link = Simlink("run-d", "sim-d", "Tiny-v0", served.address,
                       {"reward_func": lambda obs: 0.0})
        try:
            if where.endswith("space"):
                setattr(sim, where, value)
                link.init()
                return getattr(link, where)
            sim.value = value
            link.init()
            if where == "action":
                result = link.step(value)
                return None if result is None else sim.calls[-1][1][0]
            result = {"step observation": lambda: link.step(0),
                      "step info": lambda: link.step(0),
                      "reset observation": link.reset,
                      "sample": link.action_space_sample}[where]()
            if result is None:
                return None
            return result[4] if where == "step info" else result[0]
        finally:
            link.channel.close()

    value = nested(wrap, limit, innermost)
    got = cross(value)
    assert got == value if where.endswith("space") else same(value, got)
    assert grpc_logs(log) == []

    calls = sim.operations().count(OPERATION[where])
    assert cross(nested(wrap, limit + 1, innermost)) is None
    (message,) = grpc_logs(log)
    if where != "action":  # the host refuses what the client could not read, saying why
        assert message.startswith("StatusCode.UNKNOWN: Exception ")
        assert f"[Relaygate] The {OPERATION[where]} response is nested " in message
    # The host ran the operation, except for an action it never received.
    assert sim.operations().count(OPERATION[where]) == calls + (where != "action")
    assert cross(value) is not None  # and it serves on
