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
        """Return the message for `data`, routed by the text of its type: a value whose type text
        holds "gymnasium.spaces" (a gymnasium space; a `GraphInstance` excepted) or
        "Scenario" goes to `Formpacker.serialize`, which returns None for a class of
        gymnasium's spaces package that it does not know (`Space` itself; `OneOf` of 1.x); an
        environment spec goes to `Recipepacker.serialize`; a `NumpyArray` or `Stringified`
        message comes back as a copy; any other value goes to `Valuepacker.serialize` (a
        `DataType`), a space class defined outside gymnasium's spaces package too (a subclass
        of `Box` included). Raises ValueError "[Serializer] Unsupported Type: <class ...>"
        for a value of a kind the value writer does not take, such a space class included,
        and ValueError "Unsupported action space type: <class 'NoneType'>" for a space of no
        kind the space writer knows inside a `Dict`, `Tuple` or `Sequence`."""
    @staticmethod
    def serialize_ndarray(arr: np.ndarray) -> proto.NumpyArray:
        """Return `arr`, a numpy array, as a `NumpyArray` message (its bytes, element type and
        shape), as `Valuepacker.serialize_ndarray` does."""
    @staticmethod
    def serialize_stringify(data: Any) -> proto.Stringified:
        """Return `data`, a value the json module can encode, as a `Stringified` message, as
        `Valuepacker.serialize_stringify` does."""
