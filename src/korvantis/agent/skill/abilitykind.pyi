# Type stubs of korvantis.agent.skill.abilitykind, written by tools/stubgen.py from its declared signatures.

import enum

class Abilitykind(enum.Enum):
    SKILL = 'skill'
    SELECTOR = 'selector'

class SelectorOrderType(enum.Enum):
    FIXED = 'fixed'
    VARIABLE = 'variable'

class SelectorRepeatType(enum.Enum):
    REPEAT = 'repeat'
    ONCE = 'once'

class SkillTrainableType(enum.Enum):
    Trainable = 'trainable'
    Function = 'function'

class SelectorSkillConfig:
    skill_type: Abilitykind
    repeat_type: SelectorRepeatType
    order_type: SelectorOrderType
    trainable: SkillTrainableType
    def __init__(self, order_type: SelectorOrderType, repeat_type: SelectorRepeatType, trainable_type: SkillTrainableType) -> None: ...
