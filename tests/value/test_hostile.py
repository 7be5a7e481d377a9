"""Hostile input: deep nesting, garbage from the wire, inconsistent arrays.

Whatever comes in, the codec answers with a Python exception, never a crash,
and never an array that reads past its bytes.
"""

import contextlib
import io
import random
import sys
import warnings

import numpy as np
import pytest
from google.protobuf.message import DecodeError

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

DEPTH = 100_000


@pytest.fixture(params=[None, 1_000_000], ids=["default-limit", "raised-limit"])
def recursion_limit(request):
    """Also with the interpreter's limit raised far beyond what the stack holds."""
    old = sys.getrecursionlimit()
    if request.param:
        sys.setrecursionlimit(request.param)
    yield
    sys.setrecursionlimit(old)


def deep_tuple():
    value = ()
    for _ in range(DEPTH):
        value = (value,)
    return value


def deep_dict():
    value = {}
    for _ in range(DEPTH):
        value = {"k": value}
    return value


def deep_mixed():
    value = None
    for i in range(DEPTH):
        value = (value,) if i % 2 else {"k": value}
    return value


@pytest.mark.parametrize("make", [deep_tuple, deep_dict, deep_mixed])
def test_writer_refuses_deep_nesting(make, recursion_limit):
    value = make()
    with pytest.raises(RecursionError):
        Valuepacker.serialize(value)
    # the writer still works afterwards
    assert Valuepacker.serialize((1, {"a": 2})).tuple.values[0].int32 == 1


def _deep_message(member):
    msg = proto.DataType()
    cur = msg
    for _ in range(DEPTH):
        cur = cur.tuple.values.add() if member == "tuple" else cur.map.values["k"]
    cur.none.SetInParent()
    return msg


@pytest.mark.parametrize("member", ["tuple", "map"])
def test_reader_refuses_deep_nesting(member, recursion_limit):
    msg = _deep_message(member)
    with pytest.raises(RecursionError):
        Valueunpacker.deserialize(msg)
    assert Valueunpacker.deserialize(proto.DataType(int32=4)) == 4


def test_moderate_nesting_still_works():
    value = None
    for i in range(200):
        value = (value,) if i % 2 else {"k": value}
    assert Valueunpacker.deserialize(Valuepacker.serialize(value)) == value


# ---------------------------------------------------------------- bytes from the wire


def _sample_wire_message():
    # One key per map: the message layer's map order, and so the bytes, would
    # otherwise change from one process to the next.
    value = {
        "obs": (
            np.arange(3, dtype=np.float32),
            [[1, 2], [3, 4]],
            np.array([1, 2], dtype=">i2"),
            0.5,
            (3, "go", None, b"x", True, np.int64(2), np.float64(1.5), {}, {"k": -7}),
        )
    }
    return Valuepacker.serialize(value).SerializeToString()


def _read_garbage(raw):
    """Parse then read; only exceptions are acceptable outcomes."""
    try:
        msg = proto.DataType.FromString(raw)
    except DecodeError:
        return "decode"
    try:
        # numpy warns about some deprecated element type spellings
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            warnings.simplefilter("ignore", DeprecationWarning)
            Valueunpacker.deserialize(msg)
    except (ValueError, TypeError) as err:
        assert str(err)
        return type(err).__name__
    return "ok"


def test_random_bytes():
    rng = random.Random(20240501)
    outcomes = set()
    for _ in range(3000):
        raw = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 80)))
        outcomes.add(_read_garbage(raw))
    assert "ok" in outcomes  # some random bytes are valid messages


def test_truncated_bytes():
    raw = _sample_wire_message()
    for cut in range(len(raw)):
        _read_garbage(raw[:cut])


def test_corrupted_bytes():
    raw = _sample_wire_message()
    rng = random.Random(7)
    outcomes = set()
    for _ in range(3000):
        buf = bytearray(raw)
        for _ in range(rng.randrange(1, 4)):
            buf[rng.randrange(len(buf))] = rng.getrandbits(8)
        outcomes.add(_read_garbage(bytes(buf)))
    assert {"ok", "ValueError", "TypeError"} <= outcomes


# ---------------------------------------------------------------- inconsistent arrays

INCONSISTENT = [
    # values, shape, dtype text, exception
    pytest.param(b"", [0], "", TypeError, id="empty-dtype"),
    pytest.param(b"\0" * 4, [1], "float33", TypeError, id="unknown-dtype"),
    pytest.param(b"\0" * 8, [1], "O", ValueError, id="object-dtype"),
    pytest.param(b"\0" * 16, [1], "i4,O", ValueError, id="object-field"),
    pytest.param(b"", [0], "V0", ValueError, id="zero-size-void"),
    pytest.param(b"", [0], "S0", ValueError, id="zero-size-bytes"),
    pytest.param(b"", [0], "S999999999999", ValueError, id="wrapping-size"),
    pytest.param(b"", [0], "(1000000000,)f8", ValueError, id="huge-subarray"),
    pytest.param(b"\0" * 5, [1], "float32", ValueError, id="partial-element"),
    pytest.param(b"\0" * 8, [3], "float32", ValueError, id="too-few-bytes"),
    pytest.param(b"\0" * 12, [-1], "float32", ValueError, id="negative-infer"),
    pytest.param(b"\0" * 12, [-3], "float32", ValueError, id="negative"),
    pytest.param(b"\0" * 12, [3, -1], "float32", ValueError, id="negative-inner"),
    pytest.param(b"\0" * 12, [2**62, 2**62], "float32", ValueError, id="huge-shape"),
    pytest.param(b"", [0, 2**62, 2**62], "float32", ValueError, id="huge-empty-shape"),
    pytest.param(b"", [2**40], "uint8", ValueError, id="huge-count"),
    pytest.param(b"\0" * 4, [1] * 64, "float32", ValueError, id="too-many-dims"),
    pytest.param(b"\0" * 4, [], "float64", ValueError, id="zero-dim-short"),
    pytest.param(b"", [0], "i4,,", TypeError, id="malformed-comma-text"),
]


@pytest.mark.parametrize("values, shape, dtype, exc", INCONSISTENT)
def test_inconsistent_array_member(values, shape, dtype, exc):
    msg = proto.DataType(array=proto.DataTypeArray(values=values, shape=shape, dtype=dtype))
    with pytest.raises(exc):
        Valueunpacker.deserialize(msg)


@pytest.mark.parametrize("values, shape, dtype, exc", INCONSISTENT)
def test_inconsistent_numpy_array_message(values, shape, dtype, exc):
    msg = proto.NumpyArray(values=values, shape=shape, dtype=dtype)
    with pytest.raises(exc):
        Valueunpacker.deserialize_ndarray(msg)


def test_negative_dimensions_are_named_with_the_whole_shape():
    msg = proto.DataType(array=proto.DataTypeArray(values=b"\0" * 12, shape=[-1, 3, 1], dtype="f4"))
    with pytest.raises(ValueError) as err:
        Valueunpacker.deserialize(msg)
    assert str(err.value) == "negative dimensions are not allowed: (-1, 3, 1)"


def test_arrays_read_never_extend_past_their_bytes():
    rng = random.Random(3)
    dtypes = ["uint8", "int16", "float32", "float64", ">i4", "complex64", "S3", "(2,)i2"]
    for _ in range(2000):
        dtype = rng.choice(dtypes)
        values = bytes(rng.randrange(0, 40))
        shape = [rng.randrange(-2, 6) for _ in range(rng.randrange(0, 4))]
        for read, msg in (
            (Valueunpacker.deserialize,
             proto.DataType(array=proto.DataTypeArray(values=values, shape=shape, dtype=dtype))),
            (Valueunpacker.deserialize_ndarray,
             proto.NumpyArray(values=values, shape=shape, dtype=dtype)),
        ):
            try:
                arr = read(msg)
            except (ValueError, TypeError):
                continue
            assert arr.nbytes <= len(values)
            assert arr.tobytes() == values[: arr.nbytes]


def test_malformed_element_type_text_is_a_type_error_naming_it():
    """numpy's parser fails on some texts with a SyntaxError of its own."""
    msg = proto.DataType(array=proto.DataTypeArray(values=b"", shape=[0], dtype="i4,,"))
    with pytest.raises(TypeError, match=r"data type 'i4,,' not understood") as err:
        Valueunpacker.deserialize(msg)
    assert isinstance(err.value.__cause__, SyntaxError)


# ---------------------------------------------------------------- inputs that change while read


class Fields:
    """A message-like object: the reader accepts any object with the fields."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def HasField(self, name):
        return name in self.__dict__


class Emptying:
    """Empties `lst` the first time the reader converts it (__index__/__int__) or
    asks it for a field (a nested DataType)."""

    def __init__(self, lst, value):
        self.lst, self.value, self.int32 = lst, value, value

    def _empty(self):
        self.lst.clear()
        return self.value

    __index__ = __int__ = _empty

    def HasField(self, name):
        self._empty()
        return name == "int32"


def _shrinking(value, rest):
    lst = []
    lst.extend([Emptying(lst, value), *rest])
    return lst


@pytest.mark.parametrize("read", ["deserialize", "deserialize_ndarray"])
def test_shape_list_emptied_while_read(read):
    values = np.arange(6, dtype=np.float32).tobytes()
    array = Fields(values=values, shape=_shrinking(2, [int("3")]), dtype="float32")
    msg = Fields(array=array) if read == "deserialize" else array
    out = getattr(Valueunpacker, read)(msg)
    assert out.shape == (2, 3)


def test_tuple_list_emptied_while_read():
    rest = [Fields(string="s" * (i + 1)) for i in range(3)]
    msg = Fields(tuple=Fields(values=_shrinking(7, rest)))
    assert Valueunpacker.deserialize(msg) == (7, "s", "ss", "sss")
