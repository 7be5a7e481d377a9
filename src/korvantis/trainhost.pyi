# Type stubs of korvantis.trainhost, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.abilitykind import Abilitykind as Abilitykind
from korvantis.agent.skill.skill import Skill as Skill
from typing import Any
from typing import MutableMapping
import abc

class Trainhost(abc.ABC):
    run_id: str
    config: MutableMapping[str, Any]
    def __init__(self, config: MutableMapping[str, Any]) -> None: ...
    def get_run_id(self) -> str: ...
    def _print_header(self) -> None: ...
    def _print_debug_info(self) -> None:
        """Print interesting information"""
    @abc.abstractmethod
    def create_trainer(self, skill: Skill, config: dict, type: Abilitykind = Abilitykind.SKILL) -> Any: ...
