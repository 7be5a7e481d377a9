# Type stubs of korvantis.trainhost, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.abilitykind import Abilitykind as Abilitykind
from korvantis.agent.skill.skill import Skill as Skill
from korvantis.utils.logger import Logger
from korvantis.utils.telemetry import Client
from typing import Any
from typing import MutableMapping
import abc

logger: Logger

telemetry: Client

class Trainhost(abc.ABC):
    """The abstract base of training runtimes. A subclass implements `create_trainer`; a
    runtime handed to an `Agent` also provides `create_actor` and `create_demo`.

    Trainhost(config) gives the runtime a `run_id` (the text of a uuid4) and keeps `config`,
    the caller's dictionary, in which it stores `flags["print_debug_info"]` (True when the
    environment variable PRINT_DEBUG_INFO is "1"; `flags` is made when absent). It sets the
    telemetry user id to the run id, logs the start-up banner and, when that flag is on, the
    debug dump, and sends "runtime_initialized" with `env.compute`, `env.config.address` and
    `env.config.image`. Raises KeyError when `env`, `env.compute` or `env.config` is missing
    (after the banner). A class without `create_trainer` cannot be instantiated."""
    run_id: str
    config: MutableMapping[str, Any]
    def __init__(self, config: MutableMapping[str, Any]) -> None: ...
    def get_run_id(self) -> str:
        """Return `run_id`, the text of the uuid4 that names this run."""
    def _print_header(self) -> None: ...
    def _print_debug_info(self) -> None:
        """Print interesting information"""
    @abc.abstractmethod
    def create_trainer(self, skill: Skill, config: dict, type: Abilitykind = Abilitykind.SKILL) -> Any:
        """Return a trainer for `skill`, an object whose `train(iterations)` trains it; `type` is
        `Abilitykind.SKILL` for a plain skill and `Abilitykind.SELECTOR` for one with
        descendants. Abstract: every runtime implements it. The base raises TypeError
        "Argument 'config' has incorrect type (expected dict, got ...)" for a `config` that is
        not exactly a dict, else NotImplementedError "create_trainer not implemented but is
        required"."""
