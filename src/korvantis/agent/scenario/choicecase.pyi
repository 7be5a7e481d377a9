# Type stubs of korvantis.agent.scenario.choicecase, written by tools/stubgen.py from its declared signatures.

from gymnasium.spaces.discrete import Discrete as Discrete
from typing import Any
from typing import Dict
from typing import Mapping
import numpy as np

class Choicecase:
    """A discrete-choice entry of a scenario: `options`, the number of choices, and `space`, a
    gymnasium `Discrete` over 0 .. options - 1 that draws the samples. The constructor takes
    `options` only as exactly an int: anything else (a bool, a float, None, a numpy integer)
    raises TypeError "Argument 'options' has incorrect type (expected int, got ...)", and
    gymnasium's error for a count below 1 comes after `options` is stored. Equal to another
    entry with equal `options` and an equal space size `n`; not hashable."""
    options: int
    space: Discrete
    def __init__(self, options: int) -> None: ...
    def sample(self) -> np.int64:
        """Return a draw of `space`, an integer from 0 to options - 1 (from the space's own
        generator)."""
    def to_dict(self) -> Dict[str, Any]:
        """Return a new dictionary {"options": options}."""
    def from_dict(self, json_dict: Mapping[str, Any]) -> None:
        """Set `options` to `json_dict["options"]`, as it is (no type test), make `space` a new
        `Discrete` of that many values and return None. Raises KeyError when "options" is
        missing, and gymnasium's error for a value it makes no space of (after `options` is
        stored)."""
    def __eq__(self, other: object) -> Any: ...
