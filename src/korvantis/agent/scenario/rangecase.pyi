# Type stubs of korvantis.agent.scenario.rangecase, written by tools/stubgen.py from its declared signatures.

from typing import Any
from typing import Dict
from typing import Mapping
import gymnasium.spaces as spaces
import numpy as np

class Rangecase:
    """A continuous-range entry of a scenario: `low` and `high` (taken as floats), `noise`, the
    standard deviation of a Gaussian jitter added to every sample (default 0.0, kept as
    given), and `space`, a float32 gymnasium `Box` over [low, high] of shape (1,). The
    constructor raises TypeError for a bound with no float conversion (a text, None). Equal
    to another entry whose `low` and then `high` are equal (`noise` is not compared); not
    hashable."""
    low: float
    high: float
    noise: float
    space: spaces.Box
    def __init__(self, low: float, high: float, noise: float = 0.0) -> None: ...
    def sample(self) -> np.ndarray:
        """Return a draw of `space` plus one draw of numpy's global `np.random.normal(0, noise)`:
        a one-element float32 array, not clipped to the bounds. The global generator is drawn
        from on every call, also when `noise` is 0.0; a negative `noise` raises numpy's
        ValueError."""
    def to_dict(self) -> Dict[str, Any]:
        """Return a new dictionary {"low": low, "high": high, "noise": noise, "shape": 1}."""
    def from_dict(self, json_dict: Mapping[str, Any]) -> None:
        """Make `space` a new `Box` over the current `low` and `high` and return None; `json_dict`
        is not read."""
    def __eq__(self, other: object) -> bool: ...
