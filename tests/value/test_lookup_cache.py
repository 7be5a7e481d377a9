"""The codecs remember what they looked up (a class operation, a module
global, an attribute of the message module) only while it cannot have
changed: a change made after the paths have run many times, in any of the
ways Python code can make it, takes effect at the next call, and undoing it
brings the original back."""

from types import SimpleNamespace

import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import deserializer, serializer, valuepacker, valueunpacker
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

MARK = object()


def _marked(*args):
    return MARK


def _nested_read():
    msg = proto.DataType(tuple=proto.DataTypeTuple(values=[proto.DataType(int32=4)]))
    return Valueunpacker.deserialize(msg)


def _nested_write():
    return Valuepacker.serialize((1,))


_READ = Valueunpacker.deserialize
_WRITE = Valuepacker.serialize


def _read_ints_marked(msg):
    return MARK if msg.HasField("int32") else _READ(msg)


def _write_ints_as_text(value):
    return proto.DataType(string="x") if isinstance(value, int) else _WRITE(value)


# (name, change (monkeypatch), call, check of the changed result, check of the original)
CASES = [
    ("Valuepacker.serialize replaced, seen by Serializer",
     lambda mp: mp.setattr(Valuepacker, "serialize", staticmethod(_marked)),
     lambda: Serializer.serialize(5), lambda r: r is MARK, lambda r: r.int32 == 5),
    ("Serializer's global Valuepacker rebound",
     lambda mp: mp.setattr(serializer, "Valuepacker", SimpleNamespace(serialize=_marked)),
     lambda: Serializer.serialize(5), lambda r: r is MARK, lambda r: r.int32 == 5),
    ("Serializer.serialize_helper replaced",
     lambda mp: mp.setattr(Serializer, "serialize_helper", staticmethod(_marked)),
     lambda: Serializer.serialize(5), lambda r: r is MARK, lambda r: r.int32 == 5),
    ("Valueunpacker.deserialize replaced, seen by Deserializer",
     lambda mp: mp.setattr(Valueunpacker, "deserialize", staticmethod(_marked)),
     lambda: Deserializer.deserialize(proto.DataType(int32=3)), lambda r: r is MARK,
     lambda r: r == 3),
    ("Deserializer's global Valueunpacker rebound",
     lambda mp: mp.setattr(deserializer, "Valueunpacker", SimpleNamespace(deserialize=_marked)),
     lambda: Deserializer.deserialize(proto.DataType(int32=3)), lambda r: r is MARK,
     lambda r: r == 3),
    ("an attribute of the message module replaced, seen by Deserializer",
     lambda mp: (mp.setattr(proto, "NumpyArray", proto.DataType),
                 mp.setattr(Valueunpacker, "deserialize_ndarray", staticmethod(_marked))),
     lambda: Deserializer.deserialize(proto.DataType(int32=3)), lambda r: r is MARK,
     lambda r: r == 3),
    ("Deserializer's global proto rebound",
     lambda mp: (mp.setattr(deserializer, "proto", SimpleNamespace(
         NumpyArray=proto.DataType, Stringified=proto.Stringified, DataType=proto.DataType)),
                 mp.setattr(Valueunpacker, "deserialize_ndarray", staticmethod(_marked))),
     lambda: Deserializer.deserialize(proto.DataType(int32=3)), lambda r: r is MARK,
     lambda r: r == 3),
    ("nested reads through a replaced Valueunpacker.deserialize",
     lambda mp: mp.setattr(Valueunpacker, "deserialize", staticmethod(_read_ints_marked)),
     _nested_read, lambda r: r == (MARK,), lambda r: r == (4,)),
    ("nested writes through a replaced Valuepacker.serialize",
     lambda mp: mp.setattr(Valuepacker, "serialize", staticmethod(_write_ints_as_text)),
     _nested_write, lambda r: r.tuple.values[0].string == "x",
     lambda r: r.tuple.values[0].int32 == 1),
    ("nested writes through the rebound global Valuepacker",
     lambda mp: mp.setattr(valuepacker, "Valuepacker", SimpleNamespace(
         serialize=lambda v: proto.DataType(string="x"), serialize_array=_marked)),
     _nested_write, lambda r: r.tuple.values[0].string == "x",
     lambda r: r.tuple.values[0].int32 == 1),
]


@pytest.mark.parametrize("change, call, changed, original", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_change_after_use_takes_effect(change, call, changed, original):
    for _ in range(50):  # the paths have run, and remembered what they found
        assert original(call())
    with pytest.MonkeyPatch.context() as mp:
        change(mp)
        assert changed(call())
        assert changed(call())
    assert original(call())


# (class, operation, call, check of its result, calls of the operation it makes:
# the nested ones go through the class from inside the codec)
@pytest.mark.parametrize("cls, name, call, original, calls", [
    (Valuepacker, "serialize", lambda: Serializer.serialize(5), lambda r: r.int32 == 5, 1),
    (Valueunpacker, "deserialize", _nested_read, lambda r: r == (4,), 2),
    (Valuepacker, "serialize", _nested_write, lambda r: r.tuple.values[0].int32 == 1, 2),
    (Serializer, "serialize_helper", lambda: Serializer.serialize(5), lambda r: r.int32 == 5, 1),
])
def test_staticmethod_reinitialised_in_place_takes_effect(cls, name, call, original, calls):
    """The class is not changed (its version stays): what its attribute gives is."""
    for _ in range(50):
        assert original(call())
    sm = cls.__dict__[name]
    func = sm.__func__
    seen = []

    def spy(*args):
        seen.append(args)
        return func(*args)

    sm.__init__(spy)
    try:
        assert original(call())
        assert len(seen) == calls
    finally:
        sm.__init__(func)
    seen.clear()
    assert original(call())
    assert not seen
