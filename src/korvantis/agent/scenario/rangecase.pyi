# Type stubs of korvantis.agent.scenario.rangecase, written by tools/stubgen.py from its declared signatures.

from typing import Any
from typing import Dict
from typing import Mapping
import gymnasium.spaces as spaces
import numpy as np

class Rangecase:
    low: float
    high: float
    noise: float
    space: spaces.Box
    def __init__(self, low: float, high: float, noise: float = 0.0) -> None: ...
    def sample(self) -> np.ndarray: ...
    def to_dict(self) -> Dict[str, Any]: ...
    def from_dict(self, json_dict: Mapping[str, Any]) -> None: ...
    def __eq__(self, other: object) -> bool: ...
