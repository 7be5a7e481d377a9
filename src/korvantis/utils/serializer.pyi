# Type stubs of korvantis.utils.serializer, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message as Message
from typing import Any
from typing import Union
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Serializer:
    @staticmethod
    def serialize(data: Any) -> Union[Message, Any]: ...
    @staticmethod
    def serialize_helper(data: Any) -> Union[Message, Any]: ...
    @staticmethod
    def serialize_ndarray(arr: np.ndarray) -> proto.NumpyArray: ...
    @staticmethod
    def serialize_stringify(data: Any) -> proto.Stringified: ...
