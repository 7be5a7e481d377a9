# Type stubs of korvantis.utils.keybag, written by tools/stubgen.py from its declared signatures.

from typing import Any

class Keybag(dict):
    """A dict whose keys are also its attributes: `Simlink.spec` is one (`spec.id`).
    Reading an attribute that ordinary lookup does not find looks the name up as a key and
    raises KeyError when there is none (so `hasattr` and `getattr` with a default raise it
    too); assigning an attribute stores a key. Dict methods win over keys of the same name
    (`items` is the method), deleting an attribute raises AttributeError, and nested dicts
    stay plain dicts. `copy.deepcopy` of one raises KeyError '__deepcopy__' (and pickling
    one fails before Python 3.11): `dict(bag)` copies it into a plain dict whose nested
    values are shared, and `copy.deepcopy(dict(bag))` copies those too."""
    def __getattr__(self, key: str, /) -> Any: ...
    def __setattr__(self, key: str, value: Any, /) -> None: ...
