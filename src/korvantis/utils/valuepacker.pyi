# Type stubs of korvantis.utils.valuepacker, written by tools/stubgen.py from its declared signatures.

from typing import Any
import korvantis.proto.korvantis.v1.main_pb2 as proto
import numpy as np

class Valuepacker:
    """Turns plain Python values and numpy data into version-1 API messages: `DataType` (the
    form of every value the server and the client exchange), `NumpyArray` and `Stringified`.
    Stateless; every operation is static, and nested values go through the class's own
    operations, looked up at call time."""
    @staticmethod
    def serialize(data: Any) -> proto.DataType:
        """Return `data` as a new `DataType` message with the one member its kind takes: a bool;
        an int or numpy int32 (`int32`), a numpy int64 (`int64`); a float (`float`), a numpy
        float64 (`double`); a str; bytes; a tuple, element by element; a numpy array as one
        array (bytes, shape and element type), a list as the array numpy makes of it, of one
        element type for all (it comes back as an array: `[1, 'a']` as text); a dict,
        value by value (text keys); a gymnasium `GraphInstance`; None.
        Raises ValueError "[Serializer] Unsupported Type: ..." for a value of any other kind
        (a numpy float32 or bool scalar, a set, ...) at any depth, ValueError for an array of
        Python objects or of a structured element type and for a numpy masked array (also
        inside a list), TypeError for a dict key that is not
        text, the message layer's ValueError for an int beyond 32 bits, and RecursionError
        for a value nested deeper than the thread's stack allows."""
    @staticmethod
    def serialize_array(data: Any) -> proto.DataType:
        """Return `data`, a numpy array or a list (made an array by `numpy.array`), as a new
        `DataType` whose `array` member holds its bytes (row-major), shape and element type.
        Raises ValueError for an array of Python objects or of a structured element type and
        for a masked array (also inside the list), and numpy's error for a list it cannot
        make an array of."""
    @staticmethod
    def serialize_ndarray(arr: np.ndarray) -> proto.NumpyArray:
        """Return `arr`, a numpy array, as a new `NumpyArray` message: its element type, shape and
        bytes (row-major). Raises ValueError for an array of Python objects or of a structured
        element type, and for a masked array."""
    @staticmethod
    def serialize_stringify(data: Any) -> proto.Stringified:
        """Return `data` as a new `Stringified` message holding `json.dumps(data)`. The JSON
        module's TypeError for a value it cannot encode reaches the caller."""
