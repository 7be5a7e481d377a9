# Type stubs of korvantis.agent.scenario.pincase, written by tools/stubgen.py from its declared signatures.

from typing import Any
from typing import Dict
from typing import Mapping

class Pincase:
    """A constant entry of a scenario: `space` holds the very object given to the constructor
    (`text`, any object), which every sample returns. Equal to another entry whose `space`
    is equal; not hashable."""
    space: Any
    def __init__(self, text: Any) -> None: ...
    def sample(self) -> Any:
        """Return the constant (`space`) itself, not a copy."""
    def to_dict(self) -> Dict[str, Any]:
        """Return a new dictionary {"constant": space}, the constant as it is."""
    def from_dict(self, json_dict: Mapping[str, Any]) -> None:
        """Set the constant (`space`) to `json_dict["value"]` and return None. The key read is
        "value", not the "constant" that `to_dict` writes: raises KeyError when "value" is
        missing."""
    def __eq__(self, other: object) -> Any: ...
