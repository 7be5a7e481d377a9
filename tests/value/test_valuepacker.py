"""The value writer: member choice, arrays, routing through the class, errors."""

import collections
import enum
import json
import weakref
from unittest import mock

import numpy as np
import pytest
from gymnasium.spaces import GraphInstance

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import valuepacker
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

UNSUPPORTED_PREFIX = "[Serializer] Unsupported Type: "


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    pass


class Real(float):
    pass


class Blob(bytes):
    pass


# value, member that must be set, what the member holds
MEMBER_CASES = [
    (True, "bool", True),
    (False, "bool", False),
    (7, "int32", 7),
    (0, "int32", 0),
    (-(2**31), "int32", -(2**31)),
    (Color.RED, "int32", 3),
    (np.int32(7), "int32", 7),
    (np.int64(7), "int64", 7),
    (np.int64(2**40), "int64", 2**40),
    (0.25, "float", 0.25),
    (0.1, "float", 0.1),  # the built-in float keeps its full precision
    (Real(1.5), "float", 1.5),
    (np.float64(0.25), "double", 0.25),
    ("x", "string", "x"),
    ("", "string", ""),
    (Text("sub"), "string", "sub"),
    (b"\x00\xff", "bytes", b"\x00\xff"),
    (Blob(b"ab"), "bytes", b"ab"),
]


@pytest.mark.parametrize("value, member, held", MEMBER_CASES)
def test_scalar_member_choice(value, member, held):
    msg = Valuepacker.serialize(value)
    assert isinstance(msg, proto.DataType)
    assert msg.WhichOneof("value") == member
    assert getattr(msg, member) == held


def test_none_tuple_and_dict_members():
    assert Valuepacker.serialize(None).WhichOneof("value") == "none"

    msg = Valuepacker.serialize((1, "a", None))
    assert msg.WhichOneof("value") == "tuple"
    assert [v.WhichOneof("value") for v in msg.tuple.values] == ["int32", "string", "none"]

    empty = Valuepacker.serialize(())
    assert empty.HasField("tuple") and len(empty.tuple.values) == 0

    msg = Valuepacker.serialize({"a": [1, 2], "b": None})
    assert msg.WhichOneof("value") == "map"
    assert msg.map.values["a"].WhichOneof("value") == "array"
    assert msg.map.values["b"].WhichOneof("value") == "none"

    empty = Valuepacker.serialize({})
    assert empty.HasField("map") and len(empty.map.values) == 0


def test_nested_values_are_written_at_every_depth():
    value = {"outer": ({"inner": (1, b"z")}, [0.5], np.int64(3)), "flag": False}
    msg = Valuepacker.serialize(value)
    outer = msg.map.values["outer"].tuple.values
    inner = outer[0].map.values["inner"].tuple.values
    assert inner[0].int32 == 1 and inner[1].bytes == b"z"
    assert outer[1].array.dtype == "float64"
    assert outer[2].int64 == 3
    assert msg.map.values["flag"].HasField("bool")


def test_named_tuple_is_written_as_a_tuple():
    Point = collections.namedtuple("Point", "x y")
    msg = Valuepacker.serialize(Point(1, 2))
    assert [v.int32 for v in msg.tuple.values] == [1, 2]


# ---------------------------------------------------------------- arrays


def _array(msg):
    assert msg.WhichOneof("value") == "array"
    return msg.array


@pytest.mark.parametrize(
    "value, dtype, shape, raw",
    [
        ([1, 2, 3], str(np.array([1, 2, 3]).dtype), [3], np.array([1, 2, 3]).tobytes()),
        ([], "float64", [0], b""),
        ([[1.0, 2.0], [3.0, 4.0]], "float64", [2, 2], np.array([[1.0, 2.0], [3.0, 4.0]]).tobytes()),
        (np.array(5.5), "float64", [], np.array(5.5).tobytes()),
        (np.zeros((0, 3), np.float32), "float32", [0, 3], b""),
        (np.array([1, 2], dtype=">i4"), ">i4", [2], b"\x00\x00\x00\x01\x00\x00\x00\x02"),
        (np.array([True, False]), "bool", [2], b"\x01\x00"),
        (["ab", "c"], "<U2", [2], np.array(["ab", "c"]).tobytes()),
        (np.array([1 + 2j]), "complex128", [1], np.array([1 + 2j]).tobytes()),
    ],
)
def test_array_format(value, dtype, shape, raw):
    a = _array(Valuepacker.serialize(value))
    assert a.dtype == dtype
    assert list(a.shape) == shape
    assert a.values == raw


def _built_field_by_field(arr):
    m = proto.DataType()
    a = m.array
    a.values = arr.tobytes()
    a.shape.extend(arr.shape)
    a.dtype = str(arr.dtype)
    return m


@pytest.mark.parametrize("arr", [
    np.arange(4, dtype=np.float32),
    np.array(7, dtype=np.uint8),
    np.zeros((2, 0, 3)),
    np.arange(6, dtype=">i2").reshape(2, 3),
    np.array(["ab", "c"]),
    np.array([1 + 2j]),
    np.array(["2020-01-01"], dtype="M8[D]"),
    np.zeros((130, 3), np.uint8),  # a dimension past one varint byte
    np.arange(1 << 16, dtype=np.float32),
], ids=lambda a: f"{a.dtype}{list(a.shape)}")
def test_an_array_gives_the_message_its_fields_would_build(arr):
    """Plain arrays are written in the wire format and parsed: the message,
    and its bytes, are those of the field-by-field build."""
    got, want = Valuepacker.serialize(arr), _built_field_by_field(arr)
    assert got == want
    assert got.SerializeToString() == want.SerializeToString()


def _by_hand(value, m=None):
    """The DataType of a value of built-in types, built field by field."""
    m = proto.DataType() if m is None else m
    if isinstance(value, bool):
        m.bool = value
    elif isinstance(value, int):
        m.int32 = value
    elif isinstance(value, np.float64):
        m.double = value
    elif isinstance(value, float):
        m.float = value
    elif isinstance(value, str):
        m.string = value
    elif isinstance(value, bytes):
        m.bytes = value
    elif value is None:
        m.none.SetInParent()
    elif isinstance(value, np.ndarray):
        m.CopyFrom(_built_field_by_field(value))
    elif isinstance(value, tuple):
        m.tuple.SetInParent()
        for item in value:
            _by_hand(item, m.tuple.values.add())
    else:
        m.map.SetInParent()
        for k, v in value.items():
            _by_hand(v, m.map.values[k])
        m.map.keys.extend(value)
    return m


def _nest(levels, make):
    value = 1
    for _ in range(levels):
        value = make(value)
    return value


BUILT_IN_VALUES = {
    "empty": ({}, (), {"a": {}, "b": ()}, ((), {})),
    "ints": {"one": 1, "neg": -1, "top": 2**31 - 1, "bottom": -(2**31), "zero": 0},
    "floats": {"z": 0.0, "nz": -0.0, "inf": float("inf"), "ninf": -float("inf"),
               "nan": float("nan"), "tiny": 5e-324, "d": np.float64(2.5)},
    "text": {"": "", "ü": "ünï", "emoji": "\U0001f600", "nul": "a\x00b", "long": "x" * 300},
    "bytes and the rest": {"e": b"", "b": b"\x00\xff" * 100, "t": True, "f": False, "n": None},
    "nested": {"a": (1, {"b": (2.5, "c", None)}, ()), "d": {"e": {"f": {}}}},
    "arrays": {"f32": np.arange(3, dtype=np.float32), "frame": np.zeros((2, 2, 3), np.uint8),
               "0d": np.array(7, np.int64), "strided": np.arange(8)[::2],
               "big-endian": np.arange(3, dtype=">i2"), "dates": np.array(["2020-01-01"], "M8[D]")},
    "dicts 29 deep": _nest(29, lambda v: {"k": v}),
    "dicts 31 deep": _nest(31, lambda v: {"k": v}),
    "tuples 44 deep": _nest(44, lambda v: (v, 0)),
    "tuples 46 deep": _nest(46, lambda v: (v,)),
    "wide": {f"key{i}": (i, i * 0.5, str(i)) for i in range(300)},
}


@pytest.mark.parametrize("value", BUILT_IN_VALUES.values(), ids=BUILT_IN_VALUES.keys())
def test_a_value_of_built_in_types_gives_the_message_its_fields_would_build(value):
    """Dicts and tuples of built-in types (and plain arrays) are written in the
    wire format and parsed; the message, its bytes and what it reads back as
    are those of the field-by-field build, at every depth the parser takes and
    past it."""
    for _ in range(2):  # the second time, every element type's text is known
        got, want = Valuepacker.serialize(value), _by_hand(value)
        assert got.SerializeToString(deterministic=True) == \
            want.SerializeToString(deterministic=True)
        back = proto.DataType.FromString(got.SerializeToString())
        assert repr(Valueunpacker.deserialize(back)) == repr(Valueunpacker.deserialize(want))


@pytest.mark.parametrize("bad", [
    {"k": 2**31}, {"k": (1, -(2**31) - 1)}, {"k": {1: "x"}}, {"k": "\ud800"}, {"\ud800": 1},
    {"k": [object()]}, ({"k": object()},),
])
def test_a_value_the_wire_path_leaves_fails_as_the_field_by_field_build_does(bad, monkeypatch):
    with pytest.raises(Exception) as fast:
        Valuepacker.serialize(bad)
    original = Valuepacker.serialize_array  # a replaced operation: field by field throughout
    monkeypatch.setattr(Valuepacker, "serialize_array", staticmethod(lambda d: original(d)))
    with pytest.raises(Exception) as slow:
        Valuepacker.serialize(bad)
    assert (type(fast.value), str(fast.value)) == (type(slow.value), str(slow.value))


def test_array_in_column_major_or_strided_memory_is_written_row_major():
    base = np.arange(12, dtype=np.int16).reshape(3, 4)
    for arr in (np.asfortranarray(base), base[:, ::2], base.T):
        a = _array(Valuepacker.serialize(arr))
        assert a.values == np.ascontiguousarray(arr).tobytes()
        assert list(a.shape) == list(arr.shape)
        assert np.array_equal(Valueunpacker.deserialize(Valuepacker.serialize(arr)), arr)


def test_array_subclass_is_written_as_an_array():
    class Tagged(np.ndarray):
        pass

    arr = np.arange(4, dtype=np.uint8).view(Tagged)
    a = _array(Valuepacker.serialize(arr))
    assert (a.dtype, list(a.shape), a.values) == ("uint8", [4], bytes(range(4)))


@pytest.mark.parametrize(
    "value",
    [np.ma.array([1.0, -999.0, 3.0], mask=[0, 1, 0], fill_value=-1.0), np.ma.array([1, 2]),
     np.ma.masked],
    ids=["masked", "nothing-masked", "masked-constant"],
)
def test_masked_array_is_refused_not_sent_without_its_mask(value):
    """Its bytes would arrive as a plain array, masked elements as the fill value."""
    writers = [Valuepacker.serialize, Valuepacker.serialize_array, Valuepacker.serialize_ndarray,
               lambda v: Valuepacker.serialize({"k": (v, 1)}),
               lambda v: Valuepacker.serialize(GraphInstance(v.reshape(-1, 1), None, None)),
               # numpy.array would make these lists plain arrays, dropping the mask
               lambda v: Valuepacker.serialize([v]),
               lambda v: Valuepacker.serialize_array([[1.0], (2.0, v)]),
               lambda v: Valuepacker.serialize(GraphInstance([v.reshape(-1, 1)], None, None))]
    for write in writers:
        with pytest.raises(ValueError, match=r"^\[Serializer\] Cannot serialize a masked array"):
            write(value)


def test_list_walk_for_masked_arrays_takes_each_list_once():
    looped = [1.0]
    looped.append(looped)
    with pytest.raises(ValueError, match="inhomogeneous|sequence"):  # numpy's own refusal
        Valuepacker.serialize(looped)
    shared = [[1.0], (np.ma.array([2.0], mask=[1]),)]
    for _ in range(40):  # 2**40 paths to the masked array, 42 lists
        shared = [shared, shared]
    with pytest.raises(ValueError, match=r"^\[Serializer\] Cannot serialize a masked array"):
        Valuepacker.serialize(shared)


PROXIED = np.arange(6, dtype=np.int16).reshape(2, 3)  # outlives its proxies


def _mock_dict():
    mocked = mock.MagicMock(spec=dict)
    mocked.items.return_value = [("b", np.int64(1)), ("a", "x")]
    return mocked


def _mock_tuple():
    mocked = mock.MagicMock(spec=tuple)
    mocked.__iter__.return_value = iter([1, None])
    return mocked


# Values whose type is not the class they claim through __class__: written as
# isinstance sees them, as that class.
CLAIMING = [
    pytest.param(lambda: weakref.proxy(PROXIED), PROXIED, id="weakref.proxy of an ndarray"),
    pytest.param(_mock_dict, {"b": 1, "a": "x"}, id="MagicMock(spec=dict)"),
    pytest.param(_mock_tuple, (1, None), id="MagicMock(spec=tuple)"),
]


@pytest.mark.parametrize("make, expected", CLAIMING)
def test_values_are_tested_as_isinstance_tests_them(make, expected):
    back = Valueunpacker.deserialize(Valuepacker.serialize(make()))
    if isinstance(expected, np.ndarray):
        assert back.dtype == expected.dtype and np.array_equal(back, expected)
    else:
        assert back == expected and list(back) == list(expected)


def test_a_claimed_class_outside_the_table_is_refused():
    with pytest.raises(ValueError, match=r"\[Serializer\] Unsupported Type: .*MagicMock"):
        Valuepacker.serialize(mock.MagicMock(spec=set))


def test_serialize_array_directly_for_array_and_list():
    for value in (np.arange(3, dtype=np.int8), [1, 2, 3], ()):
        msg = Valuepacker.serialize_array(value)
        assert isinstance(msg, proto.DataType) and msg.HasField("array")
    # a tuple given to serialize_array directly goes through numpy's constructor
    assert Valuepacker.serialize_array((1.0, 2.0)).array.dtype == "float64"


OBJECTS = "object references"
STRUCTURED = "structured element type"
UNREADABLE_ARRAYS = [
    pytest.param(np.array([{}, {}]), OBJECTS, id="object-array"),
    pytest.param([{"a": 1}, {"b": 2}], OBJECTS, id="list-of-dicts"),
    pytest.param([1, "a", None], OBJECTS, id="mixed-list-with-None"),
    pytest.param(np.zeros(2, dtype=[("a", "O"), ("b", "f4")]), OBJECTS,
                 id="structured-with-object-field"),
    pytest.param(np.zeros(3, dtype=[("a", "<i4"), ("b", ">f8")]), STRUCTURED, id="structured"),
    pytest.param(np.zeros(2, np.dtype([("a", "i1"), ("b", "<f8")], align=True)), STRUCTURED,
                 id="structured-aligned"),
    pytest.param(np.zeros(2, "i2,(2,)f4"), STRUCTURED, id="structured-with-sub-array"),
] + ([pytest.param(np.array(["a", "bc"], np.dtypes.StringDType()), OBJECTS,
                   id="numpy-2-strings")] if hasattr(getattr(np, "dtypes", None), "StringDType")
     else [])


@pytest.mark.parametrize("value, reason", UNREADABLE_ARRAYS)
def test_arrays_a_reader_cannot_rebuild_are_refused(value, reason):
    """Bytes of object references (numpy 2's strings among them) are memory
    addresses of this process; numpy reads no text of a structured type back."""
    writers = [Valuepacker.serialize, Valuepacker.serialize_array,
               lambda v: Valuepacker.serialize({"k": (v,)})]
    if isinstance(value, np.ndarray):
        writers.append(Valuepacker.serialize_ndarray)
    for write in writers:
        with pytest.raises(ValueError, match=reason) as err:
            write(value)
        assert "dtype" in str(err.value) or "element type" in str(err.value)


# ---------------------------------------------------------------- errors


class Opaque:
    pass


@pytest.mark.parametrize(
    "value",
    [np.float32(1.0), np.bool_(True), {1, 2}, frozenset(), bytearray(b"x"), 1j, np.int8(1),
     np.int16(1), np.uint32(1), np.uint64(1), np.float16(1), np.longlong(1), Opaque(),
     Opaque, range(3), iter([])],
    ids=lambda v: type(v).__name__,
)
def test_unsupported_values(value):
    expected = UNSUPPORTED_PREFIX + str(type(value))
    with pytest.raises(ValueError) as err:
        Valuepacker.serialize(value)
    assert str(err.value) == expected
    # the same inside a tuple and a dictionary
    for wrapped in ((1, value), {"k": value}, {"a": ({"b": (value,)},)}):
        with pytest.raises(ValueError) as err:
            Valuepacker.serialize(wrapped)
        assert str(err.value) == expected


def test_innermost_unsupported_element_names_the_error():
    with pytest.raises(ValueError) as err:
        Valuepacker.serialize(({"a": (1, {"b": {3j}})}, Opaque()))
    assert str(err.value) == UNSUPPORTED_PREFIX + "<class 'set'>"


def _error_of(fn):
    with pytest.raises(Exception) as err:
        fn()
    return type(err.value), str(err.value)


@pytest.mark.parametrize("number", [2**31, -(2**31) - 1, 2**70])
def test_int_out_of_int32_range_is_the_message_layers_error(number):
    """A built-in integer always goes to int32; it is never moved to int64."""
    expected = _error_of(lambda: proto.DataType(int32=number))
    assert _error_of(lambda: Valuepacker.serialize(number)) == expected
    assert _error_of(lambda: Valuepacker.serialize({"k": (number,)})) == expected


def test_unsupported_value_is_reported_before_a_bad_key():
    """Every value is written before the map takes the keys."""
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: <class 'set'>$"):
        Valuepacker.serialize({1: "x", "b": {1}})


def test_keys_the_map_takes_beside_text():
    expected = _error_of(lambda: proto.DataTypeMap(values={"\ud800": proto.DataType()}))
    assert _error_of(lambda: Valuepacker.serialize({"\ud800": 1})) == expected
    # the message layer would take bytes as text: the writer refuses them like
    # any key that is not text, also after text keys and inside other values,
    # but reports a value's error first
    for value in ({b"k": (1, [2.0])}, {"k": 1, b"k": 2}, ({"a": {b"k": (b"v",)}},)):
        with pytest.raises(TypeError, match=r"^\[Serializer\] Unsupported map key type: "
                                            r"<class 'bytes'>: the key b'k' is not text, "
                                            r"and map keys must be text$"):
            Valuepacker.serialize(value)
    with pytest.raises(ValueError, match="Unsupported Type"):
        Valuepacker.serialize({b"k": 1, "v": 1j})
    # the first key that is not text decides, whatever its kind
    for value, first in (({1: 2, b"k": 1}, "<class 'int'>: the key 1 "),
                         ({"a": 1, b"k": 1, 2.5: 1}, "<class 'bytes'>: the key b'k' ")):
        with pytest.raises(TypeError) as err:
            Valuepacker.serialize(value)
        assert str(err.value) == ("[Serializer] Unsupported map key type: " + first
                                  + "is not text, and map keys must be text")
    # a str subclass is text
    class Name(str):
        pass

    assert Valuepacker.serialize({Name("k"): 1}) == Valuepacker.serialize({"k": 1})
    # a mapping's own items() may give a key no dict takes
    class Listed(dict):
        def items(self):
            return [("a", 1), ([1], 2)]

    with pytest.raises(TypeError, match=r"^\[Serializer\] Unsupported map key type: <class 'list'>: "
                                        r"the key \[1\] is not text, and map keys must be text$"):
        Valuepacker.serialize(Listed())


def test_numpy_errors_for_a_list_pass_through():
    ragged = [[1, 2], [3]]
    expected = _error_of(lambda: np.array(ragged))
    assert _error_of(lambda: Valuepacker.serialize(ragged)) == expected


# ---------------------------------------------------------------- NumpyArray, Stringified


def test_serialize_ndarray_format():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    msg = Valuepacker.serialize_ndarray(arr)
    assert isinstance(msg, proto.NumpyArray)
    assert (msg.dtype, list(msg.shape), msg.values) == ("float32", [2, 3], arr.tobytes())
    assert len(msg.values) == 24


class ArrayLike:
    """Has only what serialize_ndarray reads."""

    def __init__(self, raw, nbytes, itemsize):
        self._raw, self.nbytes, self.itemsize = raw, nbytes, itemsize
        self.dtype = np.dtype("float32")
        self.shape = (2,)

    def tobytes(self):
        return self._raw


def test_serialize_ndarray_pads_a_partial_element_with_zero_bytes():
    msg = Valuepacker.serialize_ndarray(ArrayLike(b"abcde", nbytes=5, itemsize=4))
    assert msg.values == b"abcde\x00\x00\x00"
    assert (msg.dtype, list(msg.shape)) == ("float32", [2])
    whole = Valuepacker.serialize_ndarray(ArrayLike(b"abcdefgh", nbytes=8, itemsize=4))
    assert whole.values == b"abcdefgh"


def test_serialize_stringify():
    value = {"a": (1, 2), "b": None, "c": [True, 1.5, "x"]}
    msg = Valuepacker.serialize_stringify(value)
    assert isinstance(msg, proto.Stringified)
    assert msg.value == json.dumps(value)
    expected = _error_of(lambda: json.dumps({1, 2}))
    assert _error_of(lambda: Valuepacker.serialize_stringify({1, 2})) == expected


# ---------------------------------------------------------------- routing through the class


@pytest.fixture
def spy_serialize(monkeypatch):
    """Replaces Valuepacker.serialize with a recorder that calls the original."""
    original = Valuepacker.serialize
    seen = []

    def recording(data):
        seen.append(data)
        return original(data)

    monkeypatch.setattr(Valuepacker, "serialize", staticmethod(recording))
    return seen


def test_nested_values_go_through_the_class_at_call_time(spy_serialize):
    value = (1, {"k": (None,)}, [2])
    Valuepacker.serialize(value)
    assert spy_serialize == [value, 1, {"k": (None,)}, (None,), None, [2]]


def test_a_replaced_serialize_supplies_the_nested_messages(monkeypatch):
    original = Valuepacker.serialize

    def replaced(data):
        if data == "swap":
            return proto.DataType(string="swapped")
        return original(data)

    monkeypatch.setattr(Valuepacker, "serialize", staticmethod(replaced))
    # exact text keys are filled in place, a text subclass key takes the other road
    class Key(str):
        pass

    for mapping in ({"k": "swap", "b": "x"}, {"k": "swap", Key("b"): "x"}):
        msg = Valuepacker.serialize((1, "swap", mapping))
        items = msg.tuple.values
        assert items[0].int32 == 1
        assert items[1].string == "swapped"
        assert items[2].map.values["k"].string == "swapped"
        assert items[2].map.values["b"].string == "x"


def test_arrays_and_lists_go_through_serialize_array_at_call_time(monkeypatch):
    seen = []

    def replaced(data):
        seen.append(data)
        return proto.DataType(string="from serialize_array")

    monkeypatch.setattr(Valuepacker, "serialize_array", staticmethod(replaced))
    arr = np.zeros(2)
    top = Valuepacker.serialize(arr)
    assert top.string == "from serialize_array"
    nested = Valuepacker.serialize({"a": [1], "b": (arr,)})
    assert nested.map.values["a"].string == "from serialize_array"
    assert nested.map.values["b"].tuple.values[0].string == "from serialize_array"
    assert seen[0] is arr and seen[1] == [1] and seen[2] is arr


def test_top_level_returns_what_serialize_array_returns(monkeypatch):
    sentinel = object()
    monkeypatch.setattr(Valuepacker, "serialize_array", staticmethod(lambda data: sentinel))
    assert Valuepacker.serialize([1]) is sentinel


def test_class_name_is_looked_up_in_the_module(monkeypatch):
    class Stand:
        @staticmethod
        def serialize(data):
            return proto.DataType(string="stand-in")

        serialize_array = serialize

    monkeypatch.setattr(valuepacker, "Valuepacker", Stand)
    msg = Valuepacker.serialize((1, [2]))
    assert [v.string for v in msg.tuple.values] == ["stand-in", "stand-in"]


def test_dict_values_are_taken_in_items_order(spy_serialize):
    class Reordered(dict):
        def items(self):
            return reversed(list(super().items()))

    value = Reordered(a=1, b=(2,), c=None)
    msg = Valuepacker.serialize(value)
    assert spy_serialize[1:] == [None, (2,), 2, 1]
    assert sorted(msg.map.values) == ["a", "b", "c"]
