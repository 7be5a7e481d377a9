# Type stubs of korvantis.utils.keybag, written by tools/stubgen.py from its declared signatures.

from typing import Any

class Keybag(dict):
    def __getattr__(self, key: str, /) -> Any:
        """x.__getitem__(y) <==> x[y]"""
    def __setattr__(self, key: str, value: Any, /) -> None:
        """Set self[key] to value."""
