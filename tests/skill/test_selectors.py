"""Selector skills: Rotapicker (fixed order) and Freepicker (variable order)."""

import abc
import pickle
import subprocess
import sys

import pytest

import korvantis.agent.skill
from korvantis.agent.skill.abilitykind import (
    Abilitykind,
    SelectorOrderType,
    SelectorRepeatType,
    SelectorSkillConfig,
    SkillTrainableType,
)
from korvantis.agent.skill.freepicker import Freepicker
from korvantis.agent.skill.rotapicker import Rotapicker
from korvantis.agent.skill.skill import Skill

SKILL_ATTRIBUTES = ["id", "name", "reward_func", "scenarios", "current_scenario_idx",
                    "test_scenarios", "trainable", "done_training", "policy",
                    "policy_checkpoint_dir", "logger"]
SELECTOR_ATTRIBUTES = ["children_skills", "current_skill_selection_index", "current_selection",
                       "config"]


@pytest.fixture
def parent(events):
    return Skill("parent", abs)


@pytest.fixture
def children(events):
    return [Skill("left", abs), Skill("right", abs)]


@pytest.mark.parametrize("cls, module", [(Rotapicker, "rotapicker"), (Freepicker, "freepicker")])
def test_class_shape(cls, module):
    mod = sys.modules[f"korvantis.agent.skill.{module}"]
    assert cls.__bases__ == (Skill, abc.ABC)
    assert type(cls) is abc.ABCMeta
    assert str(cls) == f"<class 'korvantis.agent.skill.{module}.{cls.__name__}'>"
    assert mod.Skill is korvantis.agent.skill.Skill is Skill
    assert mod.ABC is abc.ABC
    assert (mod.SelectorOrderType, mod.SelectorRepeatType, mod.SelectorSkillConfig,
            mod.SkillTrainableType) == (SelectorOrderType, SelectorRepeatType,
                                        SelectorSkillConfig, SkillTrainableType)
    assert not cls.__abstractmethods__
    own = {n for n in vars(cls) if not n.startswith("_") or n == "__init__"}
    assert own == ({"__init__", "policy_mapping_fn"} if cls is Freepicker else {"__init__"})
    assert cls.__init__.__annotations__["skill"] is Skill


# (class, extra arguments) -> (repeat kind, is_trainable, get_reward_func); the
# children list given to every call is written as CHILDREN.
CHILDREN = object()
CASES = [
    (Rotapicker, (), {}, SelectorRepeatType.REPEAT, True, True),
    (Rotapicker, (False, False), {}, SelectorRepeatType.ONCE, True, False),
    (Rotapicker, (), {"trainable": 0}, SelectorRepeatType.REPEAT, True, 0),
    (Rotapicker, (None,), {}, SelectorRepeatType.ONCE, True, True),
    (Freepicker, (), {}, SelectorRepeatType.ONCE, False, CHILDREN),
    (Freepicker, (True,), {}, SelectorRepeatType.REPEAT, True, CHILDREN),
    (Freepicker, (None,), {}, SelectorRepeatType.ONCE, None, CHILDREN),
    (Freepicker, (), {"repeat": [1]}, SelectorRepeatType.REPEAT, [1], CHILDREN),
]


@pytest.mark.parametrize("cls, args, kwargs, repeat_kind, trainable, reward", CASES)
def test_construction(parent, children, cls, args, kwargs, repeat_kind, trainable, reward):
    selector = cls(parent, children, *args, **kwargs)
    assert list(vars(selector)) == SKILL_ATTRIBUTES + SELECTOR_ATTRIBUTES
    assert selector.get_name() is parent
    assert selector.get_id() != parent.get_id() and len(selector.get_id()) == 36
    assert selector.is_trainable() == trainable
    expected_reward = children if reward is CHILDREN else reward
    assert selector.get_reward_func() == expected_reward
    if reward is CHILDREN:
        assert selector.get_reward_func() is children
    assert selector.children_skills is children
    assert selector.current_skill_selection_index == 0 and selector.current_selection == 0
    config = selector.config
    assert type(config) is SelectorSkillConfig
    assert config.order_type is SelectorOrderType.FIXED
    assert config.repeat_type is repeat_kind
    assert config.trainable is SkillTrainableType.Trainable
    assert config.skill_type is Abilitykind.SELECTOR
    assert isinstance(selector, Skill)


@pytest.mark.parametrize("cls", [Rotapicker, Freepicker])
@pytest.mark.parametrize("flags", [(), (True,), (False,), (True, True)])
def test_trainable_kind_follows_the_parent(events, cls, flags):
    if cls is Freepicker:
        flags = flags[:1]
    frozen = Skill("frozen", abs, trainable=False)
    assert cls(frozen, [], *flags).config.trainable is SkillTrainableType.Function
    frozen.trainable = "yes"
    assert cls(frozen, [], *flags).config.trainable is SkillTrainableType.Trainable


def test_parent_of_any_kind(events):
    class Parent:
        trainable = 0

    selector = Freepicker(Parent(), "not a list", "r")
    assert selector.config.trainable is SkillTrainableType.Function
    assert selector.children_skills == "not a list"


@pytest.mark.parametrize("cls", [Rotapicker, Freepicker])
def test_parent_without_trainable_fails_after_the_skill_part(events, cls):
    selector = cls.__new__(cls)
    with pytest.raises(AttributeError):
        selector.__init__(object(), [])
    assert list(vars(selector)) == SKILL_ATTRIBUTES + SELECTOR_ATTRIBUTES[:3]


@pytest.mark.parametrize("cls", [Rotapicker, Freepicker])
def test_skill_constructor_failure_sets_nothing_of_the_selector(events, monkeypatch, parent, cls):
    def fail(event, properties):
        raise RuntimeError("telemetry down")

    monkeypatch.setattr(events, "track", fail)
    selector = cls.__new__(cls)
    with pytest.raises(RuntimeError):
        selector.__init__(parent, [])
    assert not set(SELECTOR_ATTRIBUTES) & set(vars(selector))


def test_children_are_the_callers_list(parent):
    children = []
    selector = Rotapicker(parent, children)
    assert selector.children_skills == []
    children.append("late child")
    assert selector.children_skills == ["late child"]


@pytest.mark.parametrize("cls, reward", [(Rotapicker, "flag"), (Freepicker, "children")])
def test_each_selector_reports_its_creation(events, parent, cls, reward):
    kids = ["k"]
    first = cls(parent, kids, True, *(["flag"] if cls is Rotapicker else []))
    second = cls(parent, kids)
    assert first.get_id() != second.get_id()
    created = events.events[-2:]
    assert [e for e, _ in created] == ["skill_created", "skill_created"]
    props = created[0][1]
    assert props["id"] == first.get_id() and props["skill_name"] is parent
    assert props["reward_func"] is ("flag" if reward == "flag" else kids)


def test_no_repeat_or_trainable_type_attributes(parent, capsys):
    selector = Rotapicker(parent, [])
    assert selector.repeat_type is None and selector.trainable_type is None
    assert capsys.readouterr().out == "repeat_type\ntrainable_type\n"


def test_policy_mapping_fn(parent, capsys):
    free = Freepicker(parent, [])
    assert free.policy_mapping_fn(object(), None) is None
    assert free.policy_mapping_fn(episode=1, worker=2) is None
    with pytest.raises(TypeError):
        free.policy_mapping_fn(1)
    assert capsys.readouterr().out == ""
    assert Rotapicker(parent, []).policy_mapping_fn is None
    assert capsys.readouterr().out == "policy_mapping_fn\n"


@pytest.mark.parametrize("cls, kwargs", [
    (Rotapicker, {"skill": 1, "children_skills": [], "repeat": False, "trainable": True}),
    (Freepicker, {"skill": 1, "children_skills": [], "repeat": False}),
])
def test_keywords_and_bad_calls(events, cls, kwargs):
    class Parent:
        trainable = True

    kwargs = dict(kwargs, skill=Parent())
    assert cls(**kwargs).config.repeat_type is SelectorRepeatType.ONCE
    with pytest.raises(TypeError):
        cls(Parent())
    with pytest.raises(TypeError):
        cls(*kwargs.values(), "surplus")
    with pytest.raises(TypeError):
        cls(**kwargs, colour="red")


@pytest.mark.parametrize("cls", [Rotapicker, Freepicker])
def test_pickle_round_trip(parent, children, cls):
    selector = cls(parent, children, True)
    copy = pickle.loads(pickle.dumps(selector))
    assert type(copy) is cls and list(vars(copy)) == list(vars(selector))
    assert copy.get_id() == selector.get_id()
    assert [c.get_id() for c in copy.children_skills] == [c.get_id() for c in children]
    assert copy.config.repeat_type is SelectorRepeatType.REPEAT
    assert copy.config.skill_type is Abilitykind.SELECTOR


def test_python_subclass_of_a_selector(parent):
    class Ordered(Rotapicker):
        def __init__(self, skill, children_skills):
            super().__init__(skill, children_skills, False)
            self.extra = 1

    selector = Ordered(parent, [])
    assert selector.config.repeat_type is SelectorRepeatType.ONCE
    assert list(vars(selector))[-1] == "extra"


def test_selector_modules_need_skill_from_the_package():
    code = (
        "import korvantis.agent.skill as pkg\n"
        "def missing(name):\n"
        "    raise AttributeError(name)\n"
        "pkg.__getattr__ = missing\n"
        "for name in ('rotapicker', 'freepicker'):\n"
        "    try:\n"
        "        __import__('korvantis.agent.skill.' + name)\n"
        "    except ImportError as e:\n"
        "        e = e.__cause__ or e\n"
        "        print(type(e).__name__, e)\n"
    )
    lines = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60).stdout.splitlines()
    assert len(lines) == 2
    assert all(line.startswith("ImportError cannot import name 'Skill' from "
                               "'korvantis.agent.skill'") for line in lines)


@pytest.mark.parametrize("cls, text", [
    (Skill, "(skill_name, reward_func, trainable=True)"),
    (Rotapicker, "(skill: korvantis.agent.skill.skill.Skill, children_skills, "
                 "repeat: bool = True, trainable: bool = True)"),
    (Freepicker, "(skill: korvantis.agent.skill.skill.Skill, children_skills, repeat=False)"),
    (SelectorSkillConfig, "(order_type: korvantis.agent.skill.abilitykind.SelectorOrderType, "
                          "repeat_type: korvantis.agent.skill.abilitykind.SelectorRepeatType, "
                          "trainable_type: korvantis.agent.skill.abilitykind.SkillTrainableType)"),
])
def test_constructor_signatures(cls, text):
    import inspect

    assert str(inspect.signature(cls)) == text
