"""Acceptance checks of what the codec reaches at call time: operations of
the other codec classes through their class names (a replaced class
attribute takes effect at once), the reader's module globals, the exact
constructor calls of the space reader, and kind readers that read fields
from whatever object they are given."""

from types import SimpleNamespace

import gymnasium.spaces as gym_space
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import formunpacker
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.recipepacker import Recipepacker
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

MARK = object()
SPEC = EnvSpec("Thing-v0", entry_point="pkg.mod:Thing")
DISCRETE_SPACE = proto.Space(discrete=proto.SpaceDiscrete(n=2))
SEVEN = proto.SpaceInfo(space=proto.Space(discrete=proto.SpaceDiscrete(n=7)))


def _marked(*args):
    return MARK


# (replaced class, operation, replacement, call that must reach it, check of its result)
CROSS_CLASS = [
    ("constant writer", Valuepacker, "serialize", lambda data: proto.DataType(string="patched"),
     lambda: Formpacker.serialize_space_constant(3),
     lambda r: r.constant.constant.string == "patched"),
    ("space writer's constants", Valuepacker, "serialize",
     lambda data: proto.DataType(string="patched"),
     lambda: Formpacker.serialize(3), lambda r: r.constant.constant.string == "patched"),
    ("spec writer", Valuepacker, "serialize", _marked, lambda: Recipepacker.serialize(SPEC),
     lambda r: r is MARK),
    ("Serializer row 3", Valuepacker, "serialize", _marked, lambda: Serializer.serialize(5),
     lambda r: r is MARK),
    ("Serializer.serialize_ndarray", Valuepacker, "serialize_ndarray", _marked,
     lambda: Serializer.serialize_ndarray(np.zeros(2)), lambda r: r is MARK),
    ("Serializer.serialize_stringify", Valuepacker, "serialize_stringify", _marked,
     lambda: Serializer.serialize_stringify([1]), lambda r: r is MARK),
    ("Serializer row 1", Formpacker, "serialize", _marked,
     lambda: Serializer.serialize(gym_space.Discrete(2)), lambda r: r is MARK),
    ("Serializer row 2", Recipepacker, "serialize", _marked, lambda: Serializer.serialize(SPEC),
     lambda r: r is MARK),
    ("Deserializer row 1", Formunpacker, "deserialize", _marked,
     lambda: Deserializer.deserialize(DISCRETE_SPACE), lambda r: r is MARK),
    ("Deserializer row 2", Valueunpacker, "deserialize_ndarray", _marked,
     lambda: Deserializer.deserialize(proto.NumpyArray(dtype="int8", shape=[1], values=b"\1")),
     lambda r: r is MARK),
    ("Deserializer.deserialize_ndarray", Valueunpacker, "deserialize_ndarray", _marked,
     lambda: Deserializer.deserialize_ndarray(proto.NumpyArray(dtype="int8")), lambda r: r is MARK),
    ("Deserializer row 3", Valueunpacker, "deserialize_stringified", _marked,
     lambda: Deserializer.deserialize(proto.Stringified(value="1")), lambda r: r is MARK),
    ("Deserializer row 4", Valueunpacker, "deserialize", _marked,
     lambda: Deserializer.deserialize(proto.DataType(int32=1)), lambda r: r is MARK),
    ("unwrap_space", Formunpacker, "deserialize", _marked,
     lambda: Formunpacker.unwrap_space(DISCRETE_SPACE), lambda r: r is MARK),
    ("Sequence reader", Formunpacker, "deserialize_space", lambda info: gym_space.Discrete(7),
     lambda: Formunpacker.deserialize(proto.SpaceSequence(space=proto.SpaceInfo())),
     lambda r: r.feature_space == gym_space.Discrete(7)),
    ("Graph reader", Formunpacker, "deserialize_space", lambda info: gym_space.Discrete(7),
     lambda: Formunpacker.deserialize(proto.SpaceGraph(node_space=proto.SpaceInfo())),
     lambda r: r.node_space == gym_space.Discrete(7)),
    ("Graph writer", Formpacker, "serialize_action_space", lambda space: SEVEN.SerializeToString(),
     lambda: Formpacker.serialize(gym_space.Graph(gym_space.Discrete(2), None)),
     lambda r: r.graph.node_space == SEVEN),
    ("Dict writer", Formpacker, "wrap_in_space",
     lambda space: proto.Space(discrete=proto.SpaceDiscrete(n=9)),
     lambda: Formpacker.serialize(gym_space.Dict({"a": gym_space.Box(0, 1, (1,))})),
     lambda r: r.spaces["a"].discrete.n == 9),
]


@pytest.mark.parametrize("cls, name, replacement, call, check", [c[1:] for c in CROSS_CLASS],
                         ids=[c[0] for c in CROSS_CLASS])
def test_replaced_class_operation_is_reached(monkeypatch, cls, name, replacement, call, check):
    monkeypatch.setattr(cls, name, staticmethod(replacement))
    assert check(call())


def test_reader_looks_message_classes_up_in_proto_at_call_time(monkeypatch):
    class OwnDiscrete:
        n, start = 3, 1

    class Messages:
        SpaceDiscrete = OwnDiscrete

        def __getattr__(self, name):
            return getattr(proto, name)

    monkeypatch.setattr(formunpacker, "proto", Messages())
    assert Formunpacker.deserialize(OwnDiscrete()) == gym_space.Discrete(3, start=1)
    with pytest.raises(ValueError) as info:
        Formunpacker.deserialize(proto.SpaceDiscrete(n=2))
    assert str(info.value) == "[Deserializer] Unsupported type: " + str(proto.SpaceDiscrete)


@pytest.fixture
def made(monkeypatch):
    """Replaces gym_space of the reader by a recorder of constructor calls."""
    calls = []

    class Spaces:
        def __getattr__(self, name):
            def build(*args, **kwargs):
                calls.append((name, args, kwargs))
                return name
            return build

    monkeypatch.setattr(formunpacker, "gym_space", Spaces())
    return calls


def test_box_is_built_from_three_positional_arguments(made):
    msg = proto.SpaceBox(low=proto.SpaceBounds(values=range(6)),
                         high=proto.SpaceBounds(values=range(1, 7)), shape=[2, 3])
    assert Formunpacker.deserialize(msg) == "Box"
    [(name, args, kwargs)] = made
    assert name == "Box" and kwargs == {} and len(args) == 3
    low, high, shape = args
    assert shape == (2, 3)
    for bound, first in ((low, 0), (high, 1)):
        assert isinstance(bound, np.ndarray) and bound.dtype == np.float32
        assert bound.tolist() == [[first, first + 1, first + 2], [first + 3, first + 4, first + 5]]


@pytest.mark.parametrize(
    "msg, call",
    [
        (proto.SpaceTuple(spaces=[DISCRETE_SPACE, DISCRETE_SPACE]),
         ("Tuple", (), {"spaces": ["Discrete", "Discrete"]})),
        (proto.SpaceTuple(), ("Tuple", (), {"spaces": []})),
        (proto.SpaceDict(spaces={"a": DISCRETE_SPACE}), ("Dict", ({"a": "Discrete"},), {})),
        (proto.SpaceDict(), ("Dict", ({},), {})),
        (proto.SpaceMultiBinary(n=4), ("MultiBinary", (4,), {})),
    ],
    ids=["tuple", "empty-tuple", "dict", "empty-dict", "multi-binary"],
)
def test_container_constructor_calls(made, msg, call):
    Formunpacker.deserialize(msg)
    assert made[-1] == call


@pytest.mark.parametrize(
    "reader, given, expected",
    [
        (Formunpacker.deserialize_space_box,
         SimpleNamespace(shape=[2], low=SimpleNamespace(values=[0, -1]),
                         high=SimpleNamespace(values=[1, 1])),
         gym_space.Box(np.array([0, -1], np.float32), np.array([1, 1], np.float32), (2,))),
        (Formunpacker.deserialize_space_box,
         SimpleNamespace(shape=[], low=SimpleNamespace(values=[0]), high=SimpleNamespace(values=[1])),
         gym_space.Box(0, 1, (1, 1))),
        (Formunpacker.deserialize_space_discrete, SimpleNamespace(n=5, start=2),
         gym_space.Discrete(5, start=2)),
        (Formunpacker.deserialize_space_tuple, SimpleNamespace(spaces=[DISCRETE_SPACE]),
         gym_space.Tuple([gym_space.Discrete(2)])),
        (Formunpacker.deserialize_space_dict, SimpleNamespace(spaces={"k": DISCRETE_SPACE}),
         gym_space.Dict({"k": gym_space.Discrete(2)})),
    ],
    ids=["box", "box-default-shape", "discrete", "tuple", "dict"],
)
def test_kind_readers_read_fields_of_any_object(reader, given, expected):
    assert reader(given) == expected
