# Type stubs of korvantis.utils.keybag, written by tools/stubgen.py from its declared signatures.

from typing import Any

class Keybag(dict):
    def __getattr__(self, key: str, /) -> Any: ...
    def __setattr__(self, key: str, value: Any, /) -> None: ...
