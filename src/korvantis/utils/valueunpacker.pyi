# Type stubs of korvantis.utils.valueunpacker, written by tools/stubgen.py from its declared signatures.

from typing import Any
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Valueunpacker:
    """Turns `DataType`, `NumpyArray` and `Stringified` messages of the version-1 API back into
    Python values. Stateless; every operation is static, and nested messages go through the
    class's own operations, looked up at call time."""
    @staticmethod
    def deserialize(data: proto.DataType) -> Any:
        """Return the value that the `DataType` message `data` carries: a bool, int, float, str
        or bytes; a tuple; a read-only numpy array viewing the message's bytes (also for what
        was sent as a list); a dict; a gymnasium `GraphInstance`; None.
        A message with no member set is printed on standard output, then refused with
        ValueError "[Deserializer] Unsupported Type: ...". For an array, numpy's errors pass
        through: TypeError for an element type it does not know, ValueError for one it cannot
        read from bytes and for a byte count or shape that do not fit. RecursionError for a
        message nested deeper than the thread's stack allows."""
    @staticmethod
    def deserialize_ndarray(msg: proto.NumpyArray) -> np.ndarray:
        """Return the `NumpyArray` message `msg` as a read-only numpy array of its element type and
        shape; bytes beyond the elements of the shape are left out. Raises ValueError "buffer
        size must be a multiple of element size" for a byte count that is not a whole number of
        elements; numpy's TypeError refuses an element type it does not know and ValueError
        too few bytes for the shape."""
    @staticmethod
    def deserialize_stringified(msg: proto.Stringified) -> Any:
        """Return `json.loads` of the text that the `Stringified` message `msg` holds (a tuple
        that was sent comes back as a list). The JSON module's error for text that is not JSON
        reaches the caller."""
