"""The value reader: round trips, read-only views, member order, rejection."""

import contextlib
import io
import json

import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import valueunpacker
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

DATATYPE_TEXT = "<class 'korvantis.proto.korvantis.v1.main_pb2.DataType'>"


def round_trip(value):
    return Valueunpacker.deserialize(Valuepacker.serialize(value))


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (7, 7),
        (np.int32(7), 7),
        (np.int64(7), 7),
        (0.25, 0.25),
        (np.float64(0.25), 0.25),
        ("x", "x"),
        ("", ""),
        (b"ab", b"ab"),
        (None, None),
        ((1, "a", None), (1, "a", None)),
        ((), ()),
        ({}, {}),
        ({"a": (1, {"b": "c"}), "d": None}, {"a": (1, {"b": "c"}), "d": None}),
    ],
)
def test_round_trip_gives_built_in_values(value, expected):
    got = round_trip(value)
    assert got == expected
    assert type(got) is type(expected)


MIXED = [1, 0, 2.5, 0.0, -0.0, "", "a", b"", b"b", False, True, None, -3, (), {}, 0, "z",
         float("nan")]


@pytest.mark.parametrize("order", [MIXED, MIXED[::-1], sorted(MIXED, key=lambda v: type(v).__name__)],
                         ids=["as listed", "reversed", "grouped by type"])
def test_elements_holding_default_values_among_other_members_read_back_exactly(order):
    """Elements of one container mostly hold one member; an element whose
    value reads as another member's default (0, 0.0, "", b"", False) still
    comes back as its own member."""
    for value in (tuple(order), {f"k{i}": v for i, v in enumerate(order)}):
        got = round_trip(value)
        items = got if isinstance(got, tuple) else tuple(got.values())
        assert [(type(v), repr(v)) for v in items] == [(type(v), repr(v)) for v in order]


def test_numbers_come_back_as_built_in_types():
    for value in (np.int32(7), np.int64(7), 7):
        assert type(round_trip(value)) is int
    for value in (0.25, np.float64(0.25)):
        assert type(round_trip(value)) is float


def test_named_tuple_comes_back_as_a_plain_tuple():
    import collections

    Point = collections.namedtuple("Point", "x y")
    got = round_trip(Point(1, 2))
    assert type(got) is tuple and got == (1, 2)


@pytest.mark.parametrize(
    "value",
    [
        [1, 2, 3],
        [],
        [[1.0, 2.0], [3.0, 4.0]],
        np.array(5.5),
        np.zeros((0, 4), np.int16),
        np.arange(24, dtype=np.uint8).reshape(2, 3, 4),
        np.array([1, 2], dtype=">i4"),
        np.array([True, False]),
        np.array(["ab", "c"]),
        np.array([1 + 2j, 3j]),
        np.array(["2024-01-01"], dtype="datetime64[D]"),
    ],
    ids=lambda v: f"{np.asarray(v).dtype}{list(np.shape(v))}",
)
def test_arrays_come_back_as_read_only_arrays(value):
    expected = np.asarray(value)
    got = round_trip(value)
    assert type(got) is np.ndarray
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)
    assert not got.flags.writeable
    with pytest.raises(ValueError):
        got[...] = 0


def test_list_never_comes_back_as_a_list():
    got = round_trip({"l": [1, 2, 3]})
    assert isinstance(got["l"], np.ndarray) and got["l"].shape == (3,)


def _bytes_base(arr):
    base = arr
    while isinstance(base, np.ndarray):
        base = base.base
    return base


def test_array_is_a_view_over_the_message_bytes():
    msg = Valuepacker.serialize(np.arange(6, dtype=np.float32).reshape(2, 3))
    got = Valueunpacker.deserialize(msg)
    base = _bytes_base(got)
    assert isinstance(base, bytes) and base == msg.array.values
    assert not got.flags.owndata


def test_map_follows_its_key_order_when_it_names_every_key_once():
    msg = Valuepacker.serialize({"b": 1, "a": 2, "c": 3})
    assert list(msg.map.keys) == ["b", "a", "c"]
    assert list(Valueunpacker.deserialize(msg)) == ["b", "a", "c"]


@pytest.mark.parametrize("keys", [[], ["b", "a"], ["b", "a", "a"], ["b", "a", "x"],
                                  ["b", "a", "c", "d"]],
                         ids=["none (older writer)", "too few", "repeated", "unknown", "too many"])
def test_map_without_a_matching_key_order_keeps_the_message_layers_order(keys):
    msg = Valuepacker.serialize({"b": 1, "a": 2, "c": 3})
    msg.map.ClearField("keys")
    msg.map.keys.extend(keys)
    got = Valueunpacker.deserialize(msg)
    assert got == {"b": 1, "a": 2, "c": 3} and list(got) == list(msg.map.values)


# ---------------------------------------------------------------- member order


class FakeMessage:
    """Answers HasField for a chosen set of members and records the questions."""

    def __init__(self, present, **fields):
        self.present = present
        self.asked = []
        self.__dict__.update(fields)

    def HasField(self, name):
        self.asked.append(name)
        return name in self.present

    def __str__(self):
        return "fake message"


MEMBERS = ["bool", "int32", "int64", "float", "double", "string", "bytes", "tuple", "array",
           "map", "none", "graph"]


def test_members_are_tested_in_order_and_the_first_present_wins():
    fake = FakeMessage({"string", "int64"}, int64=5, string="s")
    assert Valueunpacker.deserialize(fake) == 5
    assert fake.asked == MEMBERS[:3]

    fake = FakeMessage({"none", "map"}, map=None)
    with pytest.raises(AttributeError):  # map is read, and it has no values
        Valueunpacker.deserialize(fake)
    assert fake.asked == MEMBERS[:10]


def test_member_values_are_converted_to_built_in_types():
    assert Valueunpacker.deserialize(FakeMessage({"bool"}, bool=1)) is True
    assert type(Valueunpacker.deserialize(FakeMessage({"int32"}, int32=np.int16(3)))) is int
    assert type(Valueunpacker.deserialize(FakeMessage({"double"}, double=np.float32(2)))) is float


# ---------------------------------------------------------------- rejection


def test_empty_message_prints_one_empty_line_then_raises(capsys):
    with pytest.raises(ValueError) as err:
        Valueunpacker.deserialize(proto.DataType())
    assert str(err.value) == "[Deserializer] Unsupported Type: " + DATATYPE_TEXT
    assert capsys.readouterr().out == "\n"


def test_rejection_prints_through_redirected_stdout():
    out = io.StringIO()
    fake = FakeMessage(set())
    with contextlib.redirect_stdout(out), pytest.raises(ValueError) as err:
        Valueunpacker.deserialize(fake)
    assert out.getvalue() == "fake message\n"
    assert fake.asked == MEMBERS
    assert str(err.value) == "[Deserializer] Unsupported Type: " + str(FakeMessage)


def test_message_with_only_unknown_fields_prints_its_text_form(capsys):
    msg = proto.DataType.FromString(b"\xf8\x06\x01")  # field 111, varint 1
    with pytest.raises(ValueError, match="Unsupported Type"):
        Valueunpacker.deserialize(msg)
    assert capsys.readouterr().out == str(msg) + "\n"


def test_empty_member_inside_a_tuple_is_rejected(capsys):
    msg = proto.DataType()
    msg.tuple.values.add().int32 = 1
    msg.tuple.values.add()
    with pytest.raises(ValueError, match=r"^\[Deserializer\] Unsupported Type: "):
        Valueunpacker.deserialize(msg)
    assert capsys.readouterr().out == "\n"


def test_array_member_passes_numpy_errors_through():
    msg = proto.DataType(array=proto.DataTypeArray(values=b"\0" * 8, shape=[3], dtype="float32"))
    with pytest.raises(ValueError, match="cannot reshape"):
        Valueunpacker.deserialize(msg)
    msg = proto.DataType(array=proto.DataTypeArray(values=b"\0" * 5, shape=[1], dtype="float32"))
    with pytest.raises(ValueError, match="multiple of element size"):
        Valueunpacker.deserialize(msg)
    msg = proto.DataType(array=proto.DataTypeArray(values=b"", shape=[0], dtype="nonsense"))
    with pytest.raises(TypeError, match="nonsense"):
        Valueunpacker.deserialize(msg)


# ---------------------------------------------------------------- routing through the class


def test_nested_messages_go_through_the_class_at_call_time(monkeypatch):
    original = Valueunpacker.deserialize
    seen = []

    def recording(data):
        seen.append(data.WhichOneof("value"))
        return original(data)

    monkeypatch.setattr(Valueunpacker, "deserialize", staticmethod(recording))
    msg = Valuepacker.serialize((1, {"k": None}))
    assert Valueunpacker.deserialize(msg) == (1, {"k": None})
    assert seen == ["tuple", "int32", "map", "none"]


@pytest.mark.parametrize("keys", [["c", "a", "b"], ["c", "a", "a"], ["c", "a", "x"]],
                         ids=["taken", "repeated", "unknown"])
def test_each_map_entry_is_read_once_in_the_order_used(monkeypatch, keys):
    original = Valueunpacker.deserialize
    msg = Valuepacker.serialize({"a": 1, "b": 2, "c": 3})
    msg.map.ClearField("keys")
    msg.map.keys.extend(keys)
    expected = keys if len(set(keys)) == 3 and set(keys) == {"a", "b", "c"} \
        else list(msg.map.values)
    seen = []

    def recording(data):
        if data.WhichOneof("value") == "int32":
            seen.append("abc"[data.int32 - 1])
        return original(data)

    monkeypatch.setattr(Valueunpacker, "deserialize", staticmethod(recording))
    got = Valueunpacker.deserialize(msg)
    assert got == {"a": 1, "b": 2, "c": 3} and list(got) == seen == expected
    assert sorted(msg.map.values) == ["a", "b", "c"]  # no key added by a lookup


def test_class_name_is_looked_up_in_the_module(monkeypatch):
    class Stand:
        @staticmethod
        def deserialize(data):
            return "stand-in"

    monkeypatch.setattr(valueunpacker, "Valueunpacker", Stand)
    msg = Valuepacker.serialize((1, {"k": 2}))
    assert Valueunpacker.deserialize(msg) == ("stand-in", "stand-in")


# ---------------------------------------------------------------- NumpyArray


def numpy_array(values, shape, dtype="float32"):
    return proto.NumpyArray(values=values, shape=shape, dtype=dtype)


def test_ndarray_round_trip():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    got = Valueunpacker.deserialize_ndarray(Valuepacker.serialize_ndarray(arr))
    assert got.dtype == np.float32 and got.shape == (2, 3)
    assert np.array_equal(got, arr)
    assert not got.flags.writeable


@pytest.mark.parametrize(
    "arr",
    [np.array(3.5), np.array(7, dtype=">i8"), np.zeros((0,), np.int8), np.zeros((2, 0, 3))],
    ids=["0d-float", "0d-big-endian", "empty", "empty-3d"],
)
def test_ndarray_round_trip_edge_shapes(arr):
    got = Valueunpacker.deserialize_ndarray(Valuepacker.serialize_ndarray(arr))
    assert got.shape == arr.shape and got.dtype == arr.dtype
    assert np.array_equal(got, arr)


def test_ndarray_reader_drops_surplus_bytes_without_copying():
    raw = np.arange(7, dtype=np.float32).tobytes()  # 28 bytes for a 2 x 3 shape
    msg = numpy_array(raw, [2, 3])
    got = Valueunpacker.deserialize_ndarray(msg)
    assert np.array_equal(got, np.arange(6, dtype=np.float32).reshape(2, 3))
    assert _bytes_base(got) == raw  # a view over the whole message bytes
    assert not got.flags.writeable


def test_ndarray_reader_drops_the_writers_zero_padding():
    msg = numpy_array(b"\x01\x00" + b"\x00\x00", [1], dtype="int16")
    assert Valueunpacker.deserialize_ndarray(msg).tolist() == [1]


def test_ndarray_reader_errors(capsys):
    with pytest.raises(ValueError) as err:
        Valueunpacker.deserialize_ndarray(numpy_array(b"\0" * 25, [2, 3]))
    assert str(err.value) == "buffer size must be a multiple of element size"
    with pytest.raises(ValueError, match="cannot reshape array of size 5 into shape"):
        Valueunpacker.deserialize_ndarray(numpy_array(b"\0" * 20, [2, 3]))
    with pytest.raises(TypeError, match="not understood"):
        Valueunpacker.deserialize_ndarray(numpy_array(b"", [0], dtype="nonsense"))
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- Stringified


def test_stringified_round_trip_turns_tuples_into_lists():
    value = {"a": (1, 2), "b": {"c": None}}
    got = Valueunpacker.deserialize_stringified(Valuepacker.serialize_stringify(value))
    assert got == {"a": [1, 2], "b": {"c": None}}


def test_stringified_reader_passes_json_errors_through():
    with pytest.raises(json.JSONDecodeError):
        Valueunpacker.deserialize_stringified(proto.Stringified(value="not json"))
