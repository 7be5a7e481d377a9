"""The codec entry points: Serializer and Deserializer."""

import gymnasium.spaces as gym_space
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import deserializer, serializer
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker


class Scenario:
    """Stand-in with the shape of a scenario object."""

    def __init__(self, state):
        self.state = state


class Entry:
    def __init__(self, space):
        self.space = space


class OutsideBox(gym_space.Box):
    """A gymnasium space subclass defined outside gymnasium's spaces package."""


class Shifty(type):
    """A metaclass whose class text changes between two looks."""

    looks = 0

    def __repr__(cls):
        Shifty.looks += 1
        return "<class 'elsewhere.Plain'>" if Shifty.looks == 1 else "<class 'elsewhere.Scenario'>"


class ShiftyValue(metaclass=Shifty):
    state = {}


# ---------------------------------------------------------------- module layout


@pytest.mark.parametrize(
    "module, names",
    [
        (serializer, ["json", "np", "proto", "Valuepacker", "Recipepacker", "Formpacker", "Serializer"]),
        (deserializer, ["json", "proto", "np", "Valueunpacker", "Formunpacker", "Deserializer"]),
    ],
    ids=["serializer", "deserializer"],
)
def test_module_globals_in_import_order(module, names):
    assert [n for n in vars(module) if not n.startswith("__")] == names
    assert module.proto is proto


@pytest.mark.parametrize(
    "cls, ops",
    [
        (Serializer, ["serialize", "serialize_helper", "serialize_ndarray", "serialize_stringify"]),
        (Deserializer, ["deserialize", "deserialize_ndarray", "deserialize_stringified"]),
    ],
    ids=["Serializer", "Deserializer"],
)
def test_plain_classes_of_static_operations(cls, ops):
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__")] == ops
    assert all(isinstance(vars(cls)[n], staticmethod) for n in ops)


# ---------------------------------------------------------------- Serializer routing


@pytest.fixture
def serializer_routes(monkeypatch):
    """Replaces the three writers by recorders; returns the list of routes taken."""
    taken = []

    def writer(name):
        class Writer:
            @staticmethod
            def serialize(data):
                taken.append(name)
                return name
        return Writer

    monkeypatch.setattr(serializer, "Formpacker", writer("form"))
    monkeypatch.setattr(serializer, "Recipepacker", writer("recipe"))
    monkeypatch.setattr(serializer, "Valuepacker", writer("value"))
    return taken


SERIALIZER_ROUTES = [
    (gym_space.Box(0, 1, (2,)), "form"),
    (gym_space.Space(), "form"),
    (OutsideBox(0, 1, (2,)), "value"),
    (Scenario({}), "form"),
    (proto.Scenario(), "form"),
    (proto.SetScenarioRequest(), "form"),
    (proto.GetScenarioResponse(), "form"),
    (Entry(gym_space.Discrete(2)), "value"),
    (EnvSpec("Thing-v0", entry_point="pkg.mod:Thing"), "recipe"),
    (proto.Space(), "value"),
    ({"a": 1}, "value"),
    ([1, 2], "value"),
    ((1, "a"), "value"),
    (3, "value"),
    ("text", "value"),
    (True, "value"),
    (None, "value"),
    (np.zeros(2), "value"),
    (ShiftyValue(), "form"),
]


@pytest.mark.parametrize("value, route", SERIALIZER_ROUTES, ids=lambda v: type(v).__name__)
def test_serializer_routes_by_type_text(serializer_routes, value, route):
    Shifty.looks = 0
    assert Serializer.serialize(value) == route
    assert serializer_routes == [route]


def test_type_text_is_computed_for_each_test(serializer_routes):
    Shifty.looks = 0
    Serializer.serialize_helper(ShiftyValue())
    assert Shifty.looks == 2  # "gymnasium.spaces" missed, then "Scenario" matched


@pytest.mark.parametrize(
    "message",
    [proto.NumpyArray(dtype="float32", shape=[2], values=bytes(8)), proto.Stringified(value="[1, 2]")],
    ids=["NumpyArray", "Stringified"],
)
def test_serializer_passes_wire_messages_on_as_copies(serializer_routes, message):
    result = Serializer.serialize(message)
    assert type(result) is type(message)
    assert result == message and result is not message
    assert serializer_routes == []


def test_serialize_goes_through_serialize_helper_on_the_class(monkeypatch):
    monkeypatch.setattr(Serializer, "serialize_helper", staticmethod(lambda data: ("helper", data)))
    assert Serializer.serialize(5) == ("helper", 5)


def test_outside_subclass_is_rejected_by_the_value_writer():
    value = OutsideBox(0, 1, (2,))
    with pytest.raises(ValueError) as info:
        Serializer.serialize(value)
    assert str(info.value) == "[Serializer] Unsupported Type: " + str(type(value))


def test_unknown_gymnasium_space_gives_none():
    assert Serializer.serialize(gym_space.Space()) is None


@pytest.mark.parametrize("message", [proto.Scenario(), proto.SetScenarioRequest()], ids=lambda m: type(m).__name__)
def test_scenario_named_message_fails_on_state(message):
    with pytest.raises(AttributeError, match="state"):
        Serializer.serialize(message)


def test_scenario_object_leaves_as_scenario_message():
    msg = Serializer.serialize(Scenario({"n": Entry(gym_space.Discrete(4)), "k": Entry("x")}))
    assert type(msg) is proto.Scenario
    assert msg.spaces["n"].discrete.n == 4
    assert msg.spaces["k"].constant.constant.string == "x"


def test_scenario_entry_alone_is_rejected():
    entry = Entry(gym_space.Discrete(2))
    with pytest.raises(ValueError) as info:
        Serializer.serialize(entry)
    assert str(info.value) == "[Serializer] Unsupported Type: " + str(type(entry))


def test_box_leaves_as_bare_box_message():
    msg = Serializer.serialize(gym_space.Box(0, 1, (2,)))
    assert type(msg) is proto.SpaceBox


@pytest.mark.parametrize("value", [{"a": 1.5, "b": None}, (1, "x"), 7, "s", False, None],
                         ids=repr)
def test_plain_values_go_to_the_value_writer(value):
    assert Serializer.serialize(value) == Valuepacker.serialize(value)


def test_array_leaves_as_data_type_array():
    msg = Serializer.serialize(np.arange(3, dtype=np.int16))
    assert type(msg) is proto.DataType and msg.HasField("array")


def test_ndarray_and_stringify_operations_match_the_value_writer():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert Serializer.serialize_ndarray(arr) == Valuepacker.serialize_ndarray(arr)
    assert Serializer.serialize_stringify({"a": (1, 2)}) == Valuepacker.serialize_stringify({"a": (1, 2)})
    assert Serializer.serialize_ndarray(arr=arr) == Valuepacker.serialize_ndarray(arr)


# ---------------------------------------------------------------- Deserializer routing


@pytest.fixture
def deserializer_routes(monkeypatch):
    taken = []

    class Form:
        @staticmethod
        def deserialize(data):
            taken.append("form")
            return "form"

    class Value:
        @staticmethod
        def deserialize(data):
            taken.append("value")
            return "value"

        @staticmethod
        def deserialize_ndarray(msg):
            taken.append("ndarray")
            return "ndarray"

        @staticmethod
        def deserialize_stringified(msg):
            taken.append("stringified")
            return "stringified"

    monkeypatch.setattr(deserializer, "Formunpacker", Form)
    monkeypatch.setattr(deserializer, "Valueunpacker", Value)
    return taken


class SpaceyThing:
    """Not a message, but its class name holds "Space"."""


DESERIALIZER_ROUTES = [
    (proto.Space(), "form"),
    (proto.SpaceBox(), "form"),
    (proto.SpaceConstant(), "form"),
    (proto.SpaceInfo(), "form"),
    (proto.ActionSpaceInfoResponse(), "form"),
    (SpaceyThing(), "form"),
    (proto.NumpyArray(), "ndarray"),
    (proto.Stringified(), "stringified"),
    (proto.DataType(), "value"),
]


@pytest.mark.parametrize("value, route", DESERIALIZER_ROUTES, ids=lambda v: type(v).__name__)
def test_deserializer_routes(deserializer_routes, value, route):
    assert Deserializer.deserialize(value) == route
    assert deserializer_routes == [route]


@pytest.mark.parametrize(
    "value",
    [proto.Scenario(), proto.MakeResponse(), 1.5, {"a": 1}, None, b"\x08\x01",
     gym_space.Discrete(3), gym_space.Box(0, 1, (2,))],  # a space object is no message
    ids=lambda v: type(v).__name__,
)
def test_deserializer_rejects_the_rest_without_printing(deserializer_routes, capsys, value):
    with pytest.raises(ValueError) as info:
        Deserializer.deserialize(value)
    assert str(info.value) == "[Deserializer] Unsupported Type: " + str(type(value))
    assert deserializer_routes == []
    assert capsys.readouterr().out == ""


class ClaimsStringified:
    """Not a message, but its __class__ says it is a Stringified."""

    @property
    def __class__(self):
        return proto.Stringified


class TakesEverything(type):
    def __instancecheck__(cls, obj):
        return True


def test_message_class_tests_are_full_instance_tests(deserializer_routes, monkeypatch):
    """The instance tests take what isinstance takes: a claimed __class__, a
    metaclass's own __instancecheck__, also after a plain answer was seen."""
    assert Deserializer.deserialize(proto.DataType()) == "value"
    assert Deserializer.deserialize(ClaimsStringified()) == "stringified"
    module_proto = type("proto", (), {"NumpyArray": TakesEverything("NumpyArray", (), {}),
                                      "Stringified": proto.Stringified,
                                      "DataType": proto.DataType})
    monkeypatch.setattr(deserializer, "proto", module_proto)
    assert Deserializer.deserialize(proto.DataType()) == "ndarray"
    assert Deserializer.deserialize(1.5) == "ndarray"

    class LateMeta(type):
        pass

    module_proto.NumpyArray = LateMeta("NumpyArray", (), {})
    assert Deserializer.deserialize(proto.DataType()) == "value"
    LateMeta.__instancecheck__ = lambda cls, obj: True
    assert Deserializer.deserialize(proto.DataType()) == "ndarray"
    assert deserializer_routes == ["value", "stringified", "ndarray", "ndarray", "value",
                                   "ndarray"]


def test_ndarray_and_stringified_rows_go_through_the_class(monkeypatch):
    monkeypatch.setattr(Deserializer, "deserialize_ndarray", staticmethod(lambda msg: "own ndarray"))
    monkeypatch.setattr(Deserializer, "deserialize_stringified", staticmethod(lambda msg: "own json"))
    assert Deserializer.deserialize(proto.NumpyArray()) == "own ndarray"
    assert Deserializer.deserialize(proto.Stringified()) == "own json"


@pytest.mark.parametrize(
    "message, text",
    [
        (proto.SpaceConstant(), "[Deserializer] Unsupported type: "),
        (proto.ActionSpaceInfoResponse(), "[Deserializer] Unsupported type: "),
        (SpaceyThing(), "[Deserializer] Unsupported type: "),
        (gym_space.Space(), "[Deserializer] Unsupported type: "),
        (proto.Space(), "Unsupported space type: "),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else "",
)
def test_space_named_values_fail_in_the_space_reader(message, text):
    with pytest.raises(ValueError) as info:
        Deserializer.deserialize(message)
    assert str(info.value) == text + str(type(message))


def test_space_answer_becomes_a_gymnasium_space():
    answer = proto.ActionSpaceInfoResponse(result=proto.Space(discrete=proto.SpaceDiscrete(n=4)))
    assert Deserializer.deserialize(answer.result) == gym_space.Discrete(4)


def test_numpy_array_stringified_and_map_messages():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    back = Deserializer.deserialize(Serializer.serialize_ndarray(arr))
    assert back.dtype == np.float32 and np.array_equal(back, arr)
    assert Deserializer.deserialize(Serializer.serialize_stringify({"a": (1, 2)})) == {"a": [1, 2]}
    assert Deserializer.deserialize(Serializer.serialize({"x": 1, "y": "z"})) == {"x": 1, "y": "z"}
    msg = Serializer.serialize_ndarray(arr)
    assert np.array_equal(Deserializer.deserialize_ndarray(msg=msg), Valueunpacker.deserialize_ndarray(msg))


def test_reader_errors_pass_through_unchanged():
    msg = proto.NumpyArray(dtype="float32", shape=[2], values=bytes(5))
    with pytest.raises(ValueError, match="^buffer size must be a multiple of element size$"):
        Deserializer.deserialize(msg)


# ---------------------------------------------------------------- remembered type texts


def test_renamed_class_is_routed_by_its_new_name(serializer_routes):
    class Plain:
        pass

    value = Plain()
    assert Serializer.serialize(value) == "value"
    Plain.__qualname__ = "Scenario"
    assert Serializer.serialize(value) == "form"
    Plain.__module__ = "gymnasium.envs.registration"
    Plain.__qualname__ = "EnvSpec"
    assert Serializer.serialize(value) == "recipe"
    assert serializer_routes == ["value", "form", "recipe"]


def test_renamed_class_is_read_by_its_new_name(deserializer_routes):
    class Plain:
        pass

    with pytest.raises(ValueError, match="Unsupported Type"):
        Deserializer.deserialize(Plain())
    Plain.__qualname__ = "Spacecraft"
    assert Deserializer.deserialize(Plain()) == "form"


def test_many_classes_route_alike(serializer_routes):
    classes = [type(f"Scenario{i}" if i % 2 else f"Plain{i}", (), {}) for i in range(100)]
    for _ in range(2):
        for cls in classes:
            Serializer.serialize(cls())
    assert serializer_routes == (["value", "form"] * 50) * 2


@pytest.mark.parametrize(
    "name",
    ["formpacker", "formunpacker", "serializer", "deserializer", "recipepacker", "recipeunpacker"],
)
def test_modules_are_compiled_extensions(name):
    import importlib
    import importlib.machinery

    module = importlib.import_module(f"korvantis.utils.{name}")
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
