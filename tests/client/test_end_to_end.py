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
