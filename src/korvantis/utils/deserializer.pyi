# Type stubs of korvantis.utils.deserializer, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message
from typing import Any
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Deserializer:
    """Turns version-1 API messages back into Python values: the entry point of every message
    the server and the client take off the wire. Stateless; every operation is static."""
    @staticmethod
    def deserialize(data: Message) -> Any:
        """Return the value of the message `data`: a value whose type text holds "Space" (a
        space-family message; any other object whose type text holds it too, such as an
        instance of gymnasium's base class `Space`, which that reader refuses with
        "[Deserializer] Unsupported type: <class ...>") goes to `Formunpacker.deserialize` (a
        gymnasium space), a `NumpyArray` to `Deserializer.deserialize_ndarray`, a `Stringified`
        to `Deserializer.deserialize_stringified`, a `DataType` to `Valueunpacker.deserialize`
        (a plain value: a map as a dict, an array as a read-only numpy array).
        Raises ValueError "[Deserializer] Unsupported Type: <class ...>" for anything else: a
        plain Python value, and a gymnasium space object such as a `Discrete` ("[Deserializer]
        Unsupported Type: <class 'gymnasium.spaces.discrete.Discrete'>"). The readers' own
        errors reach the caller."""
    @staticmethod
    def deserialize_ndarray(msg: proto.NumpyArray) -> np.ndarray:
        """Return the `NumpyArray` message `msg` as a read-only numpy array, as
        `Valueunpacker.deserialize_ndarray` does (and with its errors)."""
    @staticmethod
    def deserialize_stringified(msg: proto.Stringified) -> Any:
        """Return the value of the JSON text that the `Stringified` message `msg` holds, as
        `Valueunpacker.deserialize_stringified` does (and with its errors)."""
