"""Skill: construction, accessors, the missing-attribute rule, the dictionary
form, the policy and the pickled state."""

import json
import pickle
import subprocess
import sys
import uuid

import pytest

import korvantis.agent.skill.skill as skill_module
from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario
from korvantis.agent.skill.skill import Skill

ATTRIBUTES = ["id", "name", "reward_func", "scenarios", "current_scenario_idx", "test_scenarios",
              "trainable", "done_training", "policy", "policy_checkpoint_dir", "logger"]


# ---------------------------------------------------------------- module


def test_module_globals(gymnasium_version):
    import statistics

    from korvantis.agent.policy import Policy
    from korvantis.utils import logger, math, telemetry

    assert skill_module.uuid is uuid
    assert skill_module.mean is statistics.mean
    assert skill_module.logger_util is logger
    assert skill_module.telemetry_util is telemetry
    assert skill_module.Policy is Policy
    assert skill_module.reward_history_converged is math.reward_history_converged
    assert skill_module.logger.name == "korvantis.agent.skill.skill"
    assert skill_module.telemetry.name == "korvantis.agent.skill.skill"
    # gymnasium 1.x has no wrappers.record_video: its RecordVideo lives in
    # wrappers.rendering, which the module loads there instead.
    recorder = "record_video" if gymnasium_version < (1, 0) else "rendering"
    assert "gymnasium.wrappers." + recorder in sys.modules
    assert skill_module.gymnasium is sys.modules["gymnasium"]
    assert str(Skill) == "<class 'korvantis.agent.skill.skill.Skill'>"
    assert Skill.__bases__ == (object,)


def test_packages_offer_skill():
    import korvantis.agent
    import korvantis.agent.skill

    assert korvantis.agent.skill.Skill is Skill
    assert korvantis.agent.Skill is Skill


# ---------------------------------------------------------------- construction


def test_new_skill(events):
    skill = Skill("walk", abs)
    assert list(vars(skill)) == ATTRIBUTES
    assert len(skill.id) == 36 and str(uuid.UUID(skill.id)) == skill.id
    assert uuid.UUID(skill.id).version == 4
    assert (skill.name, skill.reward_func, skill.trainable) == ("walk", abs, True)
    assert skill.scenarios == [] and skill.test_scenarios == []
    assert skill.scenarios is not skill.test_scenarios
    assert skill.current_scenario_idx == 0 and skill.done_training is False
    assert skill.policy is None and skill.policy_checkpoint_dir is None
    assert skill.logger.name == "korvantis.agent.skill.skill"
    assert skill.logger is not skill_module.logger  # a logger of its own

    assert len(events.events) == 1
    event, properties = events.events[0]
    assert event == "skill_created"
    assert list(properties) == ["id", "skill_name", "reward_func"]
    assert properties["id"] == skill.id
    assert properties["skill_name"] == "walk"
    assert properties["reward_func"] is abs


def test_arguments_by_keyword_and_of_any_kind(events):
    name = object()
    skill = Skill(reward_func=None, trainable=0, skill_name=name)
    assert skill.get_name() is name and skill.get_reward_func() is None
    assert skill.is_trainable() == 0
    assert events.events[0][1]["skill_name"] is name


def test_every_skill_gets_its_own_id_and_logger(monkeypatch, events):
    names = []
    real = skill_module.logger_util.get_logger
    monkeypatch.setattr(skill_module.logger_util, "get_logger",
                        lambda name: names.append(name) or real(name))
    skills = [Skill("s", None) for _ in range(3)]
    assert len({s.id for s in skills}) == 3
    assert names == ["korvantis.agent.skill.skill"] * 3


@pytest.mark.parametrize("args", [(), ("only",), ("a", "b", True, "extra")])
def test_bad_calls(args, events):
    with pytest.raises(TypeError):
        Skill(*args)


def test_telemetry_failure_leaves_the_constructor(events, monkeypatch):
    def fail(event, properties):
        raise RuntimeError("telemetry down")

    monkeypatch.setattr(events, "track", fail)
    with pytest.raises(RuntimeError, match="telemetry down"):
        Skill("s", None)


def test_identity_equality_and_hashing(events):
    a, b = Skill("same", abs), Skill("same", abs)
    assert a != b and a == a
    assert len({a: 1, b: 2}) == 2


def test_accessors(events, make_scenario):
    skill = Skill("run", abs, trainable=False)
    first, second = make_scenario("a", threshold=7), make_scenario("b")
    assert skill.add_scenario(first) is None
    skill.add_scenario(second)
    skill.add_scenario(first)  # no test, no copy
    assert skill.scenarios == [first, second, first] and skill.scenarios[2] is first
    assert skill.get_reward_func() is abs
    assert skill.get_id() == skill.id
    assert skill.get_name() == "run"
    assert skill.is_trainable() is False
    assert skill.is_done_training() is False
    assert skill.get_current_scenario() is first
    assert skill.get_current_scenario_idx() == 0
    assert skill.get_current_scenario_reward_threshold() == 7
    skill.current_scenario_idx = 1
    assert skill.get_current_scenario() is second
    assert skill.get_policy() is None and skill.get_policy_checkpoint_dir() is None


@pytest.mark.parametrize("call", [Skill.get_current_scenario,
                                  Skill.get_current_scenario_reward_threshold])
def test_current_scenario_of_a_skill_without_scenarios(call, events):
    with pytest.raises(IndexError):
        call(Skill("s", None))


def test_create_test_scenarios_appends_five_samples_per_scenario(events, make_scenario):
    skill = Skill("s", None)
    skill.add_scenario(make_scenario("a"))
    skill.add_scenario(make_scenario("b"))
    assert skill.create_test_scenarios() is None
    skill.create_test_scenarios()
    round_ = [{"tag": "a"}] * 5 + [{"tag": "b"}] * 5
    assert skill.test_scenarios == round_ + round_


# ---------------------------------------------------------------- missing attributes


def test_missing_attribute_prints_its_name_and_reads_none(events, capsys):
    skill = Skill("s", None)
    assert skill.colour is None
    assert capsys.readouterr().out == "colour\n"
    assert getattr(skill, "shade", "default") is None
    assert hasattr(skill, "anything")
    assert capsys.readouterr().out == "shade\nanything\n"
    skill.name  # present attributes print nothing
    assert capsys.readouterr().out == ""


def test_missing_operation_is_none_and_calling_it_fails(events, capsys):
    with pytest.raises(TypeError):
        Skill("s", None).policy_mapping_fn(1, 2)
    assert capsys.readouterr().out == "policy_mapping_fn\n"


# ---------------------------------------------------------------- dictionary form


def test_to_dict_without_scenarios(events):
    skill = Skill("s", abs, trainable="maybe")
    form = skill.to_dict()
    assert list(form) == ["id", "reward_func", "scenario", "trainable"]
    assert form == {"id": skill.id, "reward_func": abs, "scenario": {}, "trainable": "maybe"}
    assert form["reward_func"] is abs
    assert skill.to_dict() is not form  # built afresh


def test_to_dict_with_scenarios(events):
    skill = Skill("s", abs)
    skill.add_scenario(Scenario({"speed": [0, 1], "lane": [3], "mode": "fast"}, noise=0.5,
                                reward_threshold=9))
    skill.add_scenario(Scenario({"speed": [2, 4]}))
    form = skill.to_dict()
    assert list(form["scenario"]) == [0, 1]
    assert list(form["scenario"][0]) == ["speed", "lane", "mode"]
    assert form["scenario"] == {
        0: {"speed": {"low": 0.0, "high": 1.0, "noise": 0.0, "shape": 1},
            "lane": {"options": 3},
            "mode": {"constant": "fast"}},
        1: {"speed": {"low": 2.0, "high": 4.0, "noise": 0.0, "shape": 1}},
    }


def test_to_dict_of_a_scenario_without_state(events):
    skill = Skill("s", abs)
    scenario = Scenario({})
    scenario.state = None
    skill.add_scenario(scenario)
    with pytest.raises(AttributeError):
        skill.to_dict()


def test_from_dict_with_empty_scenario_mapping(events, make_scenario):
    skill = Skill("s", abs, trainable=False)
    kept = make_scenario("a")
    skill.add_scenario(kept)
    old_id = skill.id
    assert skill.from_dict({"id": "other-id", "reward_func": len, "scenario": {},
                            "trainable": True}) is None
    assert skill.name == "other-id"  # the form's id becomes the name
    assert skill.reward_func is len
    assert skill.id == old_id and skill.trainable is False
    assert skill.scenarios == [kept]


def test_from_dict_rebuilds_the_scenarios_in_position_order(events):
    source = Skill("source", abs)
    source.add_scenario(Scenario({"speed": [0, 1], "lane": [3], "mode": "fast"}))
    source.add_scenario(Scenario({"speed": [2, 4]}))
    form = source.to_dict()
    form["scenario"] = {1: form["scenario"][1], 0: form["scenario"][0]}

    target = Skill("target", None)
    before = len(events.events)
    target.from_dict(form)
    assert [s.state for s in target.scenarios] == [s.state for s in source.scenarios]
    assert target.scenarios == source.scenarios  # Scenario equality, entry by entry
    assert list(target.scenarios[0].state) == ["speed", "lane", "mode"]
    kinds = [type(e) for e in target.scenarios[0].state.values()]
    assert kinds == [Rangecase, Choicecase, Pincase]
    # the form carries neither noise nor threshold: the scenario defaults
    assert [(s.noise, s.reward_threshold) for s in target.scenarios] == [(0.0, 1), (0.0, 1)]
    assert target.to_dict()["scenario"] == source.to_dict()["scenario"]
    assert len(events.events) == before  # scenarios report to their own module
    # the curriculum runs over the rebuilt list
    assert target.get_current_scenario() is target.scenarios[0]


def test_from_dict_extends_the_curriculum(events, make_scenario):
    skill = Skill("s", abs)
    first = make_scenario("a")
    skill.add_scenario(first)
    skill.from_dict({"id": "x", "reward_func": abs,
                     "scenario": {0: {"mode": {"constant": "b"}}}})
    assert len(skill.scenarios) == 2 and skill.scenarios[0] is first
    assert skill.scenarios[1].sample() == {"mode": "b"}


def test_from_dict_accepts_entry_objects_and_the_value_form(events):
    entry = Choicecase(4)
    skill = Skill("s", abs)
    skill.from_dict({"id": "x", "reward_func": abs,
                     "scenario": {0: {"lane": entry, "mode": {"value": 7}}}})
    assert skill.scenarios[0].state["lane"] is entry
    assert skill.scenarios[0].state["mode"].space == 7


@pytest.mark.parametrize("form, replaced", [
    ({"reward_func": len, "scenario": {}}, []),
    ({"id": "x", "scenario": {}}, ["name"]),
    ({"id": "x", "reward_func": len}, ["name", "reward_func"]),
])
def test_from_dict_missing_member(events, form, replaced):
    skill = Skill("s", abs)
    with pytest.raises(KeyError):
        skill.from_dict(form)
    assert skill.name == ("x" if "name" in replaced else "s")
    assert skill.reward_func is (len if "reward_func" in replaced else abs)


def test_from_dict_with_an_unknown_entry_form_keeps_the_curriculum(events, make_scenario):
    skill = Skill("s", abs)
    first = make_scenario("a")
    skill.add_scenario(first)
    form = {"id": "x", "reward_func": abs,
            "scenario": {0: {"mode": {"constant": 1}}, 1: {"mode": {"colour": "red"}}}}
    with pytest.raises(ValueError, match="Unknown scenario entry form under key 'mode'"):
        skill.from_dict(form)
    assert skill.scenarios == [first]


# ---------------------------------------------------------------- policy


@pytest.fixture
def checkpoint(tmp_path):
    """A checkpoint directory whose policy always answers 2."""
    policy_dir = tmp_path / "ckpt" / "policies" / "default_policy"
    policy_dir.mkdir(parents=True)
    (policy_dir / "policy.json").write_text(json.dumps({"kind": "constant", "action": 2}))
    return str(tmp_path / "ckpt")


def test_load_model_and_compute_single_action(events, checkpoint):
    skill = Skill("s", abs)
    assert skill.load_model(checkpoint) is None
    assert skill.get_policy_checkpoint_dir() == checkpoint
    assert skill.get_policy().path == checkpoint + "/policies/default_policy/"
    assert skill.compute_single_action([0.0, 1.0]) == 2


@pytest.mark.parametrize("directory, path", [
    ("ckpt", "ckpt/policies/default_policy/"),
    ("ckpt/", "ckpt//policies/default_policy/"),
])
def test_load_model_builds_the_policy_path(events, monkeypatch, directory, path):
    built = []
    monkeypatch.setattr(skill_module, "Policy", lambda p: built.append(p) or ("policy", p))
    skill = Skill("s", abs)
    skill.load_model(directory)
    assert built == [path]
    assert skill.policy == ("policy", path)
    assert skill.policy_checkpoint_dir == directory


def test_compute_single_action_hands_back_the_policy_answer(events):
    answer = object()
    seen = []

    class Recorder:
        def compute_single_action(self, obs):
            seen.append(obs)
            return answer

    skill = Skill("s", abs)
    skill.policy = Recorder()
    obs = {"x": [1]}
    assert skill.compute_single_action(obs) is answer and seen[0] is obs


def test_compute_single_action_before_load_model(events):
    with pytest.raises(AttributeError):
        Skill("s", abs).compute_single_action([0])


@pytest.mark.parametrize("directory, error", [(5, TypeError), ("missing-dir", OSError)])
def test_failed_load_model_keeps_new_directory_and_old_policy(events, checkpoint, directory,
                                                              error):
    skill = Skill("s", abs)
    skill.load_model(checkpoint)
    policy = skill.policy
    with pytest.raises(error):
        skill.load_model(directory)
    assert skill.policy_checkpoint_dir == directory
    assert skill.policy is policy


def test_set_checkout_directory_does_not_reload(events, checkpoint):
    skill = Skill("s", abs)
    skill.load_model(checkpoint)
    policy = skill.policy
    assert skill.set_checkout_directory("elsewhere") is None
    assert skill.get_policy_checkpoint_dir() == "elsewhere" and skill.policy is policy


# ---------------------------------------------------------------- pickled state


def test_pickle_round_trip_keeps_every_attribute(events, make_scenario, checkpoint):
    skill = Skill("s", abs, trainable=False)
    skill.add_scenario(make_scenario("a", threshold=3))
    skill.add_scenario(make_scenario("b"))
    skill.load_model(checkpoint)
    skill.current_scenario_idx = 1
    skill.done_training = True
    skill.extra = {"note": [1, 2]}
    sent = len(events.events)

    copy = pickle.loads(pickle.dumps(skill))
    assert type(copy) is Skill
    assert list(vars(copy)) == list(vars(skill))
    assert copy.id == skill.id and copy.name == "s" and copy.reward_func is abs
    assert copy.trainable is False and copy.extra == {"note": [1, 2]}
    assert copy.scenarios == skill.scenarios
    assert [s.reward_threshold for s in copy.scenarios] == [3, 1]
    assert (copy.current_scenario_idx, copy.done_training) == (1, True)
    assert copy.policy_checkpoint_dir == checkpoint
    assert copy.compute_single_action([0]) == 2
    assert copy.logger.name == "korvantis.agent.skill.skill"
    assert len(events.events) == sent  # no constructor ran


def test_getstate_is_a_shallow_copy(events):
    skill = Skill("s", abs)
    state = skill.__getstate__()
    assert state == vars(skill) and state is not vars(skill)
    assert state["scenarios"] is skill.scenarios
    state["name"] = "changed"
    assert skill.name == "s"


def test_setstate_merges(events):
    skill = Skill("s", abs)
    old_id = skill.id
    assert skill.__setstate__({"name": "new", "colour": "red"}) is None
    assert (skill.name, skill.colour, skill.id) == ("new", "red", old_id)
    assert list(vars(skill))[-1] == "colour"


def test_unpicklable_reward_function(events):
    skill = Skill("s", lambda obs: 0.0)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(skill)


def test_restored_skill_continues_its_curriculum(events, log, make_scenario):
    skill = Skill("s", abs)
    for tag in "abc":
        skill.add_scenario(make_scenario(tag))
    skill.move_to_next_scenario()
    copy = pickle.loads(pickle.dumps(skill))
    copy.move_to_next_scenario()
    assert copy.get_current_scenario().sample() == {"tag": "c"}
    assert log.messages[-1] == f"{skill.id} || Moving to next scenario! 2 out of 3"


# ---------------------------------------------------------------- imports


def test_import_fails_without_the_policy_module():
    code = (
        "import sys, korvantis.agent.policy as p\n"
        "del p.Policy\n"
        "try:\n"
        "    import korvantis.agent.skill.skill\n"
        "except ImportError as e:\n"
        "    print(repr(e.__cause__ or e))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60).stdout
    assert out.startswith("ImportError(\"cannot import name 'Policy' from 'korvantis.agent.policy'")


# Makes the modules named in argv[1] (comma-separated; their submodules too)
# missing, as an uninstalled package is, imports the skill module and prints
# the error or which of gymnasium's video-recorder modules got loaded.
IMPORT_WITH_MISSING = """
import sys
missing = list(filter(None, sys.argv[1].split(",")))
class Missing:
    def find_spec(self, name, path=None, target=None):
        if any(name == m or name.startswith(m + ".") for m in missing):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
sys.meta_path.insert(0, Missing())
try:
    import korvantis.agent.skill.skill
except ImportError as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("loaded", *[m for m in ("gymnasium.wrappers.record_video",
                                  "gymnasium.wrappers.rendering") if m in sys.modules])
"""

RECORD_VIDEO, RENDERING = "gymnasium.wrappers.record_video", "gymnasium.wrappers.rendering"


@pytest.mark.parametrize("missing, on_0_29, on_1_x", [
    ("", "loaded " + RECORD_VIDEO, "loaded " + RENDERING),
    ("gymnasium", "ModuleNotFoundError: No module named 'gymnasium'",
     "ModuleNotFoundError: No module named 'gymnasium'"),
    # 0.29's gymnasium.wrappers itself imports record_video.
    (RECORD_VIDEO, f"ModuleNotFoundError: No module named '{RECORD_VIDEO}'", "loaded " + RENDERING),
    (RECORD_VIDEO + "," + RENDERING, f"ModuleNotFoundError: No module named '{RECORD_VIDEO}'",
     f"ModuleNotFoundError: No module named '{RENDERING}'"),
], ids=["none", "gymnasium", "record_video", "both"])
def test_video_recorder_import(missing, on_0_29, on_1_x, gymnasium_version):
    # gymnasium 0.29 has wrappers.record_video; 1.x moved its RecordVideo to
    # wrappers.rendering, which the module loads where the former is missing.
    out = subprocess.run([sys.executable, "-c", IMPORT_WITH_MISSING, missing],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == (on_0_29 if gymnasium_version < (1, 0) else on_1_x), out.stderr
