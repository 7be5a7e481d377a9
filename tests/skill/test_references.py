"""The compiled skill modules hold no reference they do not own: the
reference counts of the objects passed through them stay where they were,
on the main paths and on the failure paths."""

import contextlib
import gc
import io
import sys

import pytest

from korvantis.agent.skill.freepicker import Freepicker
from korvantis.agent.skill.rotapicker import Rotapicker
from korvantis.agent.skill.skill import Skill

ROUNDS = 200


class Reward:
    def __call__(self, obs):
        return 0.0


def exercise(skill, reward, rewards, tracked_key):
    results = {"hist_stats": {"episode_reward": rewards}}
    skill.handle_curriculum(results)
    skill.to_dict()
    skill.get_reward_func()
    skill.__setstate__(skill.__getstate__())
    with contextlib.redirect_stdout(io.StringIO()):  # a fresh sink: StringIO keeps what it is given
        getattr(skill, tracked_key)  # missing-attribute hook
    with contextlib.suppress(KeyError):
        skill.from_dict({"id": "x", "reward_func": reward})
    with contextlib.suppress(TypeError):
        skill.load_model(rewards)
    with contextlib.suppress(ValueError):
        skill.from_dict({"id": "x", "reward_func": reward,
                         "scenario": {0: {tracked_key: {"colour": 1}}}})
    Rotapicker(skill, rewards, rewards, reward)
    Freepicker(skill, rewards, rewards)


def test_reference_counts_stay_put(events, log, make_scenario):
    reward = Reward()
    rewards = [1.0, 2.0, 3.0]
    tracked_key = "tracked_missing_name"
    skill = Skill("s", reward)
    skill.add_scenario(make_scenario("a", threshold=100))
    skill.add_scenario(make_scenario("b", threshold=100))
    for _ in range(5):  # warm-up
        exercise(skill, reward, rewards, tracked_key)
    events.events.clear()
    log.calls.clear()
    tracked = (reward, rewards, tracked_key, skill)
    gc.collect()  # the failure paths leave cycles (traceback -> frame) holding some of them
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(ROUNDS):
        exercise(skill, reward, rewards, tracked_key)
        events.events.clear()
        log.calls.clear()
    gc.collect()
    after = [sys.getrefcount(o) for o in tracked]
    assert after == before
