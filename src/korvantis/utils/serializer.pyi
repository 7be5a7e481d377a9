# Type stubs of korvantis.utils.serializer, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message
from typing import Any
from typing import Union
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Serializer:
    """Turns Python values into version-1 API messages: the entry point of every value the
    server and the client put on the wire. Stateless; every operation is static."""
    @staticmethod
    def serialize(data: Any) -> Union[Message, Any]:
        """Return the message for `data`: what `Serializer.serialize_helper` returns for it."""
    @staticmethod
    def serialize_helper(data: Any) -> Union[Message, Any]:
        """Return the message for `data`: a space or a `Scenario` goes to `Formpacker.serialize`
        (None for a space class it does not know), an environment spec to
        `Recipepacker.serialize`, any other value to `Valuepacker.serialize` (a `DataType`).
        Raises ValueError "[Serializer] Unsupported Type: ..." for a value of a kind the
        wire cannot carry."""
    @staticmethod
    def serialize_ndarray(arr: np.ndarray) -> proto.NumpyArray:
        """Return `arr`, a numpy array, as a `NumpyArray` message (its bytes, element type and
        shape), as `Valuepacker.serialize_ndarray` does."""
    @staticmethod
    def serialize_stringify(data: Any) -> proto.Stringified:
        """Return `data`, a value the json module can encode, as a `Stringified` message, as
        `Valuepacker.serialize_stringify` does."""
