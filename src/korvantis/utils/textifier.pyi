# Type stubs of korvantis.utils.textifier, written by tools/stubgen.py from its declared signatures.

from typing import Any
import json.encoder

class Textifier(json.encoder.JSONEncoder):
    """A `json.JSONEncoder` that also encodes numpy values and protobuf messages: give it as
    `cls` to `json.dumps` (the record publisher writes its records so). Built and configured
    as its base class."""
    def default(self, obj: Any) -> Any:
        """Return what the JSON module encodes in place of `obj`, a value it cannot encode itself:
        a numpy integer as an int, a numpy floating-point scalar as a float, a numpy array as
        its `tolist()`, a protobuf message as its one-line `MessageToJson` text (a JSON string).
        Anything else is returned as its `str()`, after a line "Unexpected <type>: Object of
        type <type> is not JSON serializable" on standard output; it never refuses a value.
        Errors of the conversions themselves (of `MessageToJson`, say) reach the caller."""
