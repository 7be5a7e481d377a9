"""Skill and Trainhost: what a failing step of construction leaves behind, and
keyword calls of every operation."""

import pytest

import korvantis.agent.skill.skill as skill_module
from korvantis.agent.scenario.scenario import Scenario
from korvantis.agent.skill.abilitykind import Abilitykind
from korvantis.agent.skill.skill import Skill
from korvantis.trainhost import Trainhost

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


@pytest.fixture
def runtime_class():
    class Runtime(Trainhost):
        def create_trainer(self, skill, config, type=Abilitykind.SKILL):
            return (skill, config, type)

    return Runtime


def config():
    return {"env": {"compute": "local", "config": {}}}


def test_trainhost_by_keyword(quiet, runtime_class):
    given = config()
    runtime = runtime_class(config=given)
    assert runtime.config is given
    assert runtime.create_trainer(skill="s", config={}, type=Abilitykind.SELECTOR) == (
        "s", {}, Abilitykind.SELECTOR)
    with pytest.raises(NotImplementedError):
        Trainhost.create_trainer(runtime, skill=None, config={})


@pytest.mark.parametrize("given, error", [(None, AttributeError), ({"flags": None}, TypeError)])
def test_run_id_and_config_are_set_before_the_flags(quiet, runtime_class, given, error):
    runtime = runtime_class.__new__(runtime_class)
    with pytest.raises(error):
        runtime.__init__(given)
    assert list(vars(runtime)) == ["run_id", "config"] and runtime.config is given
    assert quiet["korvantis.trainhost"].calls == []


def test_failed_identity_stops_before_the_banner(monkeypatch, quiet, runtime_class):
    recorder = quiet["korvantis.trainhost"]
    monkeypatch.setattr(recorder, "set_user_id", refuse)
    given = config()
    with pytest.raises(RuntimeError, match="refused"):
        runtime_class(given)
    assert recorder.calls == []
    assert given["flags"] == {"print_debug_info": False}
