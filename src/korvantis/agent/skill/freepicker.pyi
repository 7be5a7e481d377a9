# Type stubs of korvantis.agent.skill.freepicker, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.abilitykind import SelectorSkillConfig as SelectorSkillConfig
from korvantis.agent.skill.skill import Skill as Skill
from typing import Any
from typing import Iterable
import abc
import korvantis.agent.skill.skill

class Freepicker(korvantis.agent.skill.skill.Skill, abc.ABC):
    """The variable-order selector skill: a `Skill` that stands in an agent's graph for a parent
    skill choosing among child skills.

    Freepicker(skill, children_skills, repeat=False) runs the `Skill` constructor with
    `skill` (the parent object itself), `children_skills` and `repeat`, so that `get_name`
    gives the parent, `get_reward_func` the children and `is_trainable` the `repeat` flag;
    then it sets `children_skills` (the very object given), `current_skill_selection_index`
    and `current_selection` (0), and `config`, a `SelectorSkillConfig` of
    `SelectorOrderType.FIXED`, `SelectorRepeatType.REPEAT` or `ONCE` by the truth of
    `repeat`, and `SkillTrainableType.Trainable` or `Function` by the truth of the parent's
    `trainable`. Raises AttributeError for a parent without `trainable`; no argument is
    validated otherwise."""
    children_skills: Iterable[Skill]
    current_skill_selection_index: int
    current_selection: int
    config: SelectorSkillConfig
    def __init__(self, skill: Skill, children_skills: Iterable[Skill], repeat: bool = False) -> None: ...
    def policy_mapping_fn(self, episode: Any, worker: Any) -> None:
        """Return None, whatever `episode` and `worker` are: the hook maps nothing."""
