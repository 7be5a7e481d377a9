# Type stubs of korvantis.agent.skill.freepicker, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.abilitykind import SelectorSkillConfig as SelectorSkillConfig
from korvantis.agent.skill.skill import Skill as Skill
from typing import Any
from typing import Iterable
import abc
import korvantis.agent.skill.skill

class Freepicker(korvantis.agent.skill.skill.Skill, abc.ABC):
    children_skills: Iterable[Skill]
    current_skill_selection_index: int
    current_selection: int
    config: SelectorSkillConfig
    def __init__(self, skill: Skill, children_skills: Iterable[Skill], repeat: bool = False) -> None: ...
    def policy_mapping_fn(self, episode: Any, worker: Any) -> None: ...
