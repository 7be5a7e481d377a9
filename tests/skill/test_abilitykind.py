"""The skill vocabulary: four enumerations and the selector configuration."""

import enum
import pickle

import pytest

from korvantis.agent.skill import abilitykind
from korvantis.agent.skill.abilitykind import (
    Abilitykind,
    SelectorOrderType,
    SelectorRepeatType,
    SelectorSkillConfig,
    SkillTrainableType,
)

ENUMS = [
    (Abilitykind, [("SKILL", "skill"), ("SELECTOR", "selector")]),
    (SelectorOrderType, [("FIXED", "fixed"), ("VARIABLE", "variable")]),
    (SelectorRepeatType, [("REPEAT", "repeat"), ("ONCE", "once")]),
    (SkillTrainableType, [("Trainable", "trainable"), ("Function", "function")]),
]


@pytest.mark.parametrize("cls, members", ENUMS, ids=lambda v: getattr(v, "__name__", ""))
def test_enumeration_members_values_and_order(cls, members):
    assert type(cls) is enum.EnumMeta
    assert cls.__bases__ == (enum.Enum,)
    assert cls.__module__ == "korvantis.agent.skill.abilitykind"
    assert cls.__qualname__ == cls.__name__
    assert [(m.name, m.value) for m in cls] == members
    for name, value in members:
        member = getattr(cls, name)
        assert cls(value) is member
        assert cls[name] is member
        assert member != value
        assert pickle.loads(pickle.dumps(member)) is member


def test_module_holds_the_vocabulary_only():
    public = {n for n in vars(abilitykind) if not n.startswith("__")}
    assert public == {"Enum", "Abilitykind", "SelectorOrderType", "SelectorRepeatType",
                      "SkillTrainableType", "SelectorSkillConfig"}
    assert abilitykind.Enum is enum.Enum


@pytest.mark.parametrize("lookup, error", [
    (lambda: Abilitykind("SKILL"), ValueError),          # a name is no value
    (lambda: Abilitykind("unknown"), ValueError),
    (lambda: SkillTrainableType["TRAINABLE"], KeyError),  # names are case-sensitive
    (lambda: SkillTrainableType["trainable"], KeyError),  # a value is no name
])
def test_failed_lookups(lookup, error):
    with pytest.raises(error):
        lookup()


def test_name_lookup_is_case_sensitive():
    assert SkillTrainableType["Trainable"] is SkillTrainableType.Trainable


CONFIG_ATTRIBUTES = ["skill_type", "repeat_type", "order_type", "trainable"]


@pytest.mark.parametrize("build", [
    lambda: SelectorSkillConfig(SelectorOrderType.FIXED, SelectorRepeatType.ONCE,
                                SkillTrainableType.Function),
    lambda: SelectorSkillConfig(trainable_type=SkillTrainableType.Function,
                                order_type=SelectorOrderType.FIXED,
                                repeat_type=SelectorRepeatType.ONCE),
    lambda: SelectorSkillConfig(SelectorOrderType.FIXED, trainable_type=SkillTrainableType.Function,
                                repeat_type=SelectorRepeatType.ONCE),
], ids=["positional", "keywords", "mixed"])
def test_config_attributes_in_order(build):
    config = build()
    assert list(vars(config)) == CONFIG_ATTRIBUTES
    assert config.skill_type is Abilitykind.SELECTOR
    assert config.order_type is SelectorOrderType.FIXED
    assert config.repeat_type is SelectorRepeatType.ONCE
    assert config.trainable is SkillTrainableType.Function
    assert not hasattr(config, "trainable_type")


def test_config_keeps_the_objects_passed_and_may_be_changed():
    order, repeat, trainable = "fixed", ["once"], object()
    config = SelectorSkillConfig(order, repeat, trainable)
    assert config.order_type == "fixed" and not isinstance(config.order_type, enum.Enum)
    assert config.repeat_type is repeat
    assert config.trainable is trainable
    assert config.skill_type is Abilitykind.SELECTOR  # whatever the arguments
    config.skill_type = Abilitykind.SKILL
    assert config.skill_type is Abilitykind.SKILL


def test_config_is_a_plain_class_with_identity_equality():
    assert SelectorSkillConfig.__bases__ == (object,)
    assert {n for n in vars(SelectorSkillConfig) if not n.startswith("__")} == set()
    assert "__eq__" not in vars(SelectorSkillConfig)
    assert str(SelectorSkillConfig) == (
        "<class 'korvantis.agent.skill.abilitykind.SelectorSkillConfig'>")
    args = (SelectorOrderType.FIXED, SelectorRepeatType.REPEAT, SkillTrainableType.Trainable)
    a, b = SelectorSkillConfig(*args), SelectorSkillConfig(*args)
    assert a is not b and a != b
    assert SelectorSkillConfig.__init__.__annotations__ == {
        "order_type": SelectorOrderType, "repeat_type": SelectorRepeatType,
        "trainable_type": SkillTrainableType}


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2), {"trainable": 3}),
    ((1, 2, 3), {"order_type": 1}),
])
def test_config_bad_calls_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        SelectorSkillConfig(*args, **kwargs)


def test_config_pickles():
    config = SelectorSkillConfig(SelectorOrderType.VARIABLE, SelectorRepeatType.ONCE,
                                 SkillTrainableType.Trainable)
    copy = pickle.loads(pickle.dumps(config))
    assert vars(copy) == vars(config)
