# Type stubs of korvantis.utils.deserializer, written by tools/stubgen.py from its declared signatures.

from google.protobuf.message import Message as Message
from typing import Any
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Deserializer:
    @staticmethod
    def deserialize(data: Message) -> Any: ...
    @staticmethod
    def deserialize_ndarray(msg: proto.NumpyArray) -> np.ndarray: ...
    @staticmethod
    def deserialize_stringified(msg: proto.Stringified) -> Any: ...
