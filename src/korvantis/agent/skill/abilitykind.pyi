# Type stubs of korvantis.agent.skill.abilitykind, written by tools/stubgen.py from its declared signatures.

import enum

class Abilitykind(enum.Enum):
    """The kind of a skill: `SKILL`, a skill trained by itself, or `SELECTOR`, a skill
    that chooses among child skills (the kind `Agent.train` asks a runtime's trainer
    for when a node has descendants). Each value is the member's name in lower case."""
    SKILL = 'skill'
    SELECTOR = 'selector'

class SelectorOrderType(enum.Enum):
    """How a selector skill orders its children: `FIXED` or `VARIABLE` (values "fixed"
    and "variable")."""
    FIXED = 'fixed'
    VARIABLE = 'variable'

class SelectorRepeatType(enum.Enum):
    """Whether a selector skill repeats its children: `REPEAT` or `ONCE` (values
    "repeat" and "once")."""
    REPEAT = 'repeat'
    ONCE = 'once'

class SkillTrainableType(enum.Enum):
    """Whether a skill is learned, `Trainable` (value "trainable"), or is a fixed
    function, `Function` (value "function")."""
    Trainable = 'trainable'
    Function = 'function'

class SelectorSkillConfig:
    """The configuration record that a selector skill carries as its `config`.

    SelectorSkillConfig(order_type, repeat_type, trainable_type) sets `skill_type` to
    `Abilitykind.SELECTOR`, then `repeat_type`, `order_type` and `trainable` (from
    `trainable_type`), each the very object given, not validated. Two records are equal only
    when they are the same object."""
    skill_type: Abilitykind
    repeat_type: SelectorRepeatType
    order_type: SelectorOrderType
    trainable: SkillTrainableType
    def __init__(self, order_type: SelectorOrderType, repeat_type: SelectorRepeatType, trainable_type: SkillTrainableType) -> None: ...
