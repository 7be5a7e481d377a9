"""gymnasium's classic environments served by the reference simulator and
driven over the wire with random actions.

Each reset and step that crosses the wire is checked by gymnasium's own
passive environment checkers against the spaces of the same environment made
here, with their warnings as errors; the spaces, the spec and the served
environment's record of each transition must match as well.
"""

import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.passive_env_checker import (
    env_reset_passive_checker,
    env_step_passive_checker,
)

from korvantis.examples.gymworld import Gymworld
from korvantis.grpc.client.simlink import Simlink

CLASSIC = ["CartPole", "Pendulum", "FrozenLake", "Blackjack", "MountainCarContinuous", "Acrobot",
           "Taxi", "CliffWalking"]
EPISODES = 2
STEPS = 300  # at most, over both episodes: CliffWalking never truncates


class Wire:
    """The served environment as the checkers see an environment: `reset`
    and `step` go through the Simlink, the spaces are the local ones. A step
    answers with the served environment's own reward (the Simlink's is the
    client's reward function) and checks the transition the server recorded."""

    def __init__(self, link, local):
        self.link = link
        self.observation_space = local.observation_space
        self.action_space = local.action_space

    def reset(self, *, seed=None, options=None):
        return self.link.reset()

    def step(self, action):
        result = self.link.step(action)
        assert result is not None, "the step got no response"
        observation, _, terminated, truncated, info = result
        _, _, reward, s_next, a_next = self.link.state()
        assert np.array_equal(a_next, action) and np.array_equal(s_next, observation)
        return observation, reward, terminated, truncated, info


def skip_if_local_step_needs_numpy_1(local, name):
    """gymnasium 0.29's Acrobot steps with `np.float_`, which numpy 2 removed:
    that pair cannot step even without the wire. Skips then, and only then."""
    local.reset(seed=0)
    try:
        local.step(local.action_space.sample())
    except AttributeError as exc:
        if "float_" in str(exc) and gym.__version__.startswith("0.") and \
                int(np.__version__.split(".")[0]) >= 2:
            pytest.skip(f"gymnasium {gym.__version__}'s {name} needs numpy < 2 "
                        f"(numpy {np.__version__} here): {exc}")
        raise


@pytest.mark.parametrize("name", CLASSIC)
def test_classic_environment_over_the_wire(name, newest_env_id, spec_mapping, serve_simulator,
                                           record_log):
    log = record_log("korvantis.grpc.client.simlink")
    env_id = newest_env_id(name)
    local = gym.make(env_id, render_mode=None)  # as the reference simulator makes it
    skip_if_local_step_needs_numpy_1(local, name)

    served = serve_simulator(Gymworld)
    link = Simlink("run-c", "sim-c", env_id, served.address, {"reward_func": lambda obs: 0.0})
    assert link.init() is None
    assert link.observation_space == local.observation_space
    assert link.action_space == local.action_space
    assert dict(link.spec) == spec_mapping(local.spec)

    wire = Wire(link, local)
    local.action_space.seed(sum(map(ord, name)))
    episodes = steps = 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        while episodes < EPISODES and steps < STEPS:
            env_reset_passive_checker(wire)
            episodes += 1
            done = False
            while not done and steps < STEPS:
                _, _, terminated, truncated, _ = env_step_passive_checker(
                    wire, local.action_space.sample())
                steps += 1
                done = terminated or truncated
    assert [c for c in log.calls if c[1] == ["grpc"]] == []
    assert steps > 0
    local.close()
