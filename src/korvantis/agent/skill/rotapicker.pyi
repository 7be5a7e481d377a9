# Type stubs of korvantis.agent.skill.rotapicker, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.abilitykind import SelectorSkillConfig as SelectorSkillConfig
from korvantis.agent.skill.skill import Skill as Skill
from typing import Iterable
import abc
import korvantis.agent.skill.skill

class Rotapicker(korvantis.agent.skill.skill.Skill, abc.ABC):
    """The fixed-order selector skill: a `Skill` that stands in an agent's graph for a parent
    skill choosing among child skills.

    Rotapicker(skill, children_skills, repeat=True, trainable=True) runs the `Skill`
    constructor with `skill` (the parent object itself) as the name and `trainable` as the
    reward function, so that `is_trainable` gives True; then it sets `children_skills` (the
    very object given), `current_skill_selection_index` and `current_selection` (0), and
    `config`, a `SelectorSkillConfig` of `SelectorOrderType.FIXED`,
    `SelectorRepeatType.REPEAT` or `ONCE` by the truth of `repeat`, and
    `SkillTrainableType.Trainable` or `Function` by the truth of the parent's `trainable`.
    Raises AttributeError for a parent without `trainable`; no argument is validated
    otherwise."""
    children_skills: Iterable[Skill]
    current_skill_selection_index: int
    current_selection: int
    config: SelectorSkillConfig
    def __init__(self, skill: Skill, children_skills: Iterable[Skill], repeat: bool = True, trainable: bool = True) -> None: ...
