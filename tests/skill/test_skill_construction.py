"""Skill: what a failing step of construction leaves behind, and keyword calls
of every operation."""

import pytest

import korvantis.agent.skill.skill as skill_module
from korvantis.agent.scenario.scenario import Scenario
from korvantis.agent.skill.skill import Skill

SKILL_ATTRIBUTES = ["id", "name", "reward_func", "scenarios", "current_scenario_idx",
                    "test_scenarios", "trainable", "done_training", "policy",
                    "policy_checkpoint_dir", "logger"]


def refuse(*args):
    raise RuntimeError("refused")


@pytest.mark.parametrize("where, owner, attribute, set_before", [
    ("get_logger", "logger_util", "get_logger", SKILL_ATTRIBUTES[:-1]),
    ("track", "telemetry", "track", SKILL_ATTRIBUTES),
])
def test_skill_constructor_failure_keeps_the_steps_done(monkeypatch, quiet, where, owner,
                                                        attribute, set_before):
    monkeypatch.setattr(getattr(skill_module, owner), attribute, refuse)
    skill = Skill.__new__(Skill)
    with pytest.raises(RuntimeError, match="refused"):
        skill.__init__("s", abs)
    assert list(vars(skill)) == set_before


def test_skill_operations_by_keyword(monkeypatch, quiet):
    skill = Skill(skill_name="s", reward_func=abs, trainable=False)
    scenario = Scenario({"tag": "a"}, reward_threshold=100)
    skill.add_scenario(scenario=scenario)
    assert skill.handle_curriculum(train_results={"hist_stats": {"episode_reward": [1]}}) \
        is scenario
    skill.set_checkout_directory(directory="d")
    assert skill.get_policy_checkpoint_dir() == "d"
    monkeypatch.setattr(skill_module, "Policy", lambda path: ("policy", path))
    skill.load_model(checkpoint_dir="ckpt")
    assert skill.policy == ("policy", "ckpt/policies/default_policy/")
    skill.policy = type("P", (), {"compute_single_action": lambda self, obs: obs * 2})()
    assert skill.compute_single_action(obs=4) == 8
    skill.from_dict(skill_dict={"id": "n", "reward_func": len, "scenario": {}})
    assert (skill.name, skill.reward_func) == ("n", len)
    skill.__setstate__(state={"extra": 1})
    assert skill.extra == 1
