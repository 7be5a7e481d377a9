"""The space reader: Formunpacker."""

import inspect

import gymnasium.spaces as gym_space
import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import formunpacker
from korvantis.utils.formunpacker import Formunpacker

OPERATIONS = [
    "unwrap_space",
    "deserialize",
    "deserialize_space_box",
    "deserialize_space_discrete",
    "deserialize_space_tuple",
    "deserialize_space_dict",
    "deserialize_space_sequence",
    "deserialize_space_graph",
    "deserialize_space_multi_binary",
    "deserialize_space_multi_discrete",
    "deserialize_space_text",
    "deserialize_space",
]


def box_msg(shape, low, high):
    return proto.SpaceBox(shape=shape, low=proto.SpaceBounds(values=low),
                          high=proto.SpaceBounds(values=high))


def info(**member):
    return proto.SpaceInfo(space=proto.Space(**member))


# ---------------------------------------------------------------- module layout


def test_module_globals():
    names = [n for n in vars(formunpacker) if not n.startswith("__")]
    assert [n for n in names if n != "DEFAULT_BOX_SHAPE"] == ["proto", "gym_space", "np", "Formunpacker"]
    assert formunpacker.DEFAULT_BOX_SHAPE == (1, 1)
    assert formunpacker.proto is proto and formunpacker.gym_space is gym_space and formunpacker.np is np


def test_class_namespace_holds_exactly_the_operations_in_order():
    assert Formunpacker.__bases__ == (object,)
    assert [n for n in vars(Formunpacker) if not n.startswith("__")] == OPERATIONS
    for name in OPERATIONS:
        assert isinstance(vars(Formunpacker)[name], staticmethod)
        assert vars(Formunpacker)[name].__doc__ == getattr(Formunpacker, name).__doc__
        assert getattr(Formunpacker, name).__qualname__ == "Formunpacker." + name


def test_annotations_are_stored_as_text():
    assert Formunpacker.deserialize_space_box.__annotations__ == {
        "msg": "proto.SpaceBox", "return": "gym_space.Box"}
    assert vars(Formunpacker)["deserialize_space_box"].__annotations__ == {
        "msg": "proto.SpaceBox", "return": "gym_space.Box"}
    assert Formunpacker.deserialize_space_tuple.__annotations__ == {
        "msg": "proto.SpaceTuple", "return": "gym_space.Tuple"}


# ---------------------------------------------------------------- dispatch


@pytest.mark.parametrize(
    "message, expected",
    [
        (proto.Space(discrete=proto.SpaceDiscrete(n=3)), gym_space.Discrete(3)),
        (box_msg([2], [0, 0], [1, 1]), gym_space.Box(0, 1, (2,))),
        (proto.SpaceDict(), gym_space.Dict({})),
        (proto.SpaceDiscrete(n=3, start=1), gym_space.Discrete(3, start=1)),
        (proto.SpaceGraph(node_space=info(discrete=proto.SpaceDiscrete(n=2))),
         gym_space.Graph(gym_space.Discrete(2), None)),
        (proto.SpaceMultiBinary(n=3, size=[3]), gym_space.MultiBinary(3)),
        (proto.SpaceMultiDiscrete(nvec=[3, 4], shape=[2]), gym_space.MultiDiscrete([3, 4])),
        (proto.SpaceSequence(space=info(discrete=proto.SpaceDiscrete(n=2))),
         gym_space.Sequence(gym_space.Discrete(2))),
        (proto.SpaceText(length=5, min_length=1, charset="ab"), gym_space.Text(5, charset="ab")),
        (proto.SpaceTuple(), gym_space.Tuple([])),
    ],
    ids=lambda v: type(v).__name__,
)
def test_deserialize_dispatches_by_message_class(message, expected):
    result = Formunpacker.deserialize(message)
    assert type(result) is type(expected)
    assert result == expected


@pytest.mark.parametrize(
    "value",
    [proto.SpaceInfo(), proto.DataType(), proto.SpaceConstant(), proto.SpaceBounds(),
     proto.Scenario(), None, 3, "box"],
    ids=lambda v: type(v).__name__,
)
def test_deserialize_rejects_other_classes_with_lower_case_t(value):
    with pytest.raises(ValueError) as info_:
        Formunpacker.deserialize(value)
    assert str(info_.value) == "[Deserializer] Unsupported type: " + str(type(value))


@pytest.mark.parametrize(
    "space",
    [proto.Space(), proto.Space(constant=proto.SpaceConstant(constant=proto.DataType(int32=1)))],
    ids=["empty", "constant"],
)
def test_unwrap_space_without_a_space_member(space):
    with pytest.raises(ValueError) as info_:
        Formunpacker.unwrap_space(space)
    assert str(info_.value) == "Unsupported space type: <class 'korvantis.proto.korvantis.v1.main_pb2.Space'>"


def test_deserialize_space_reads_a_space_info():
    assert Formunpacker.deserialize_space(info(discrete=proto.SpaceDiscrete(n=4))) == gym_space.Discrete(4)


# ---------------------------------------------------------------- Box


def test_box_with_shape_is_filled_row_by_row_in_float32():
    box = Formunpacker.deserialize(box_msg([2, 3], range(6), range(10, 16)))
    assert box.shape == (2, 3)
    assert box.low.dtype == np.float32 and box.high.dtype == np.float32
    assert box.low.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert box.high.tolist() == [[10, 11, 12], [13, 14, 15]]


def test_box_bounds_are_writable_arrays():
    box = Formunpacker.deserialize(box_msg([2], [0, 0], [1, 1]))
    box.low[0] = -1.0
    assert box.low[0] == -1.0


def test_box_without_shape_is_one_by_one():
    box = Formunpacker.deserialize(box_msg([], [0.5], [2.0]))
    assert box.shape == (1, 1)
    assert box.low.tolist() == [[0.5]]


@pytest.mark.parametrize(
    "shape, low, high",
    [([], [0, 1, 2], [1, 2, 3]), ([2, 2], [0, 0, 0], [1, 1, 1]), ([2], [0, 0], [1]),
     ([3], [], []), ([2**40], [0], [1])],
    ids=["no-shape-three-values", "too-few", "high-short", "empty-bounds", "huge-shape"],
)
def test_box_bounds_that_do_not_fit_the_shape_fail(shape, low, high):
    with pytest.raises(ValueError, match="reshape"):
        Formunpacker.deserialize(box_msg(shape, low, high))


def test_box_seed_has_no_effect():
    plain = Formunpacker.deserialize(box_msg([2], [0, 0], [1, 1]))
    seeded = Formunpacker.deserialize(proto.SpaceBox(seed=99, shape=[2], low=proto.SpaceBounds(values=[0, 0]),
                                                     high=proto.SpaceBounds(values=[1, 1])))
    assert plain == seeded and seeded._np_random is None


# ---------------------------------------------------------------- other kinds


def test_discrete_n_and_start():
    space = Formunpacker.deserialize(proto.SpaceDiscrete(n=5, start=2, seed=3))
    assert (space.n, space.start) == (5, 2)
    assert space._np_random is None


# What a gymnasium 1.x host sends about these, read on every line: where the
# installed gymnasium has no such argument, the nearest space it can make.
DISCRETE_TAKES_DTYPE = "dtype" in inspect.signature(gym_space.Discrete).parameters
DICT_TAKES_SORT_KEYS = "sort_keys" in inspect.signature(gym_space.Dict).parameters


@pytest.mark.parametrize("dtype", ["uint8", "int16", "int64"])
def test_discrete_element_type(dtype):
    space = Formunpacker.deserialize(proto.SpaceDiscrete(n=4, start=2, dtype=dtype))
    if DISCRETE_TAKES_DTYPE:
        assert space == gym_space.Discrete(4, start=2, dtype=dtype)
        assert space.dtype == space.n.dtype == space.start.dtype == np.dtype(dtype)
    else:  # gymnasium 0.29 and 1.1: their int64 space of the same values
        assert space == gym_space.Discrete(4, start=2) and space.dtype == np.int64


def test_dict_that_keeps_a_plain_mappings_order():
    msg = proto.SpaceDict(keys=["z", "a"], sort_keys=False)
    msg.spaces["z"].discrete.n = 2
    msg.spaces["a"].discrete.n = 3
    space = Formunpacker.deserialize(msg)
    assert list(space.spaces) == ["z", "a"]
    if DICT_TAKES_SORT_KEYS:
        assert space.sort_keys is False
        msg.sort_keys = True
        assert Formunpacker.deserialize(msg).sort_keys is True
    else:  # gymnasium 0.29 and 1.1 keep the order of the ordered mapping read
        assert not hasattr(space, "sort_keys")


def test_tuple_and_dict_children_in_order():
    msg = proto.SpaceTuple(spaces=[proto.Space(discrete=proto.SpaceDiscrete(n=2)),
                                   proto.Space(text=proto.SpaceText(length=3, min_length=1, charset="x"))])
    assert Formunpacker.deserialize(msg) == gym_space.Tuple([gym_space.Discrete(2), gym_space.Text(3, charset="x")])
    d = proto.SpaceDict()
    d.spaces["b"].discrete.n = 2
    d.spaces["a"].discrete.n = 3
    assert Formunpacker.deserialize(d) == gym_space.Dict({"a": gym_space.Discrete(3), "b": gym_space.Discrete(2)})


def test_tuple_with_a_constant_child_fails_as_a_whole():
    msg = proto.SpaceTuple(spaces=[proto.Space(discrete=proto.SpaceDiscrete(n=2)),
                                   proto.Space(constant=proto.SpaceConstant())])
    with pytest.raises(ValueError, match="^Unsupported space type: "):
        Formunpacker.deserialize(msg)


@pytest.mark.parametrize(
    "msg, expected",
    [(proto.SpaceMultiBinary(size=[4], n=4), gym_space.MultiBinary(4)),
     (proto.SpaceMultiBinary(size=[2, 3]), gym_space.MultiBinary((2, 3)))],
    ids=["int", "shape"],
)
def test_multi_binary_from_n_or_size(msg, expected):
    space = Formunpacker.deserialize(msg)
    assert space == expected and type(space.n) is type(expected.n)


@pytest.mark.parametrize(
    "msg, nvec, start",
    [
        (proto.SpaceMultiDiscrete(nvec=[3, 4]), [3, 4], [0, 0]),
        (proto.SpaceMultiDiscrete(nvec=[3, 4, 5, 6], shape=[2, 2], start=[1, 0, 0, -2]),
         [[3, 4], [5, 6]], [[1, 0], [0, -2]]),
    ],
    ids=["flat-without-shape", "shaped-with-start"],
)
def test_multi_discrete(msg, nvec, start):
    space = Formunpacker.deserialize(msg)
    assert space.nvec.tolist() == nvec and space.start.tolist() == start


def test_text_lengths_and_charset():
    space = Formunpacker.deserialize(proto.SpaceText(length=8, min_length=3, charset="xyz", vocab_size=3))
    assert (space.max_length, space.min_length, space.characters) == (8, 3, "xyz")


def test_text_with_min_length_above_length_is_refused_by_gymnasium(gymnasium_version):
    # gymnasium up to 1.3 refuses it with an assert, 1.4 with ValueError.
    with pytest.raises(ValueError if gymnasium_version >= (1, 4) else AssertionError):
        Formunpacker.deserialize(proto.SpaceText(length=2, min_length=3, charset="a"))


def test_sequence_with_stack():
    msg = proto.SpaceSequence(space=info(discrete=proto.SpaceDiscrete(n=3)), stack=True, max_length=9)
    assert Formunpacker.deserialize(msg) == gym_space.Sequence(gym_space.Discrete(3), stack=True)


def test_graph_with_and_without_edges():
    node = info(box=box_msg([2], [0, 0], [1, 1]))
    with_edges = Formunpacker.deserialize(proto.SpaceGraph(node_space=node, edges=info(discrete=proto.SpaceDiscrete(n=3))))
    assert with_edges == gym_space.Graph(gym_space.Box(0, 1, (2,)), gym_space.Discrete(3))
    without = Formunpacker.deserialize(proto.SpaceGraph(node_space=node))
    assert without.edge_space is None


def test_graph_without_node_space_fails():
    with pytest.raises(ValueError, match="^Unsupported space type: "):
        Formunpacker.deserialize(proto.SpaceGraph(nodes=[proto.GraphNode(name="a")]))


# ---------------------------------------------------------------- call-time lookups


def test_children_go_through_unwrap_space_on_the_class(monkeypatch):
    seen = []
    original = Formunpacker.unwrap_space

    def spy(space):
        seen.append(space.WhichOneof("kind"))
        return original(space)

    monkeypatch.setattr(Formunpacker, "unwrap_space", staticmethod(spy))
    msg = proto.SpaceTuple(spaces=[proto.Space(discrete=proto.SpaceDiscrete(n=2))])
    Formunpacker.deserialize(msg)
    assert seen == ["discrete"]


def test_gymnasium_classes_are_looked_up_at_call_time(monkeypatch):
    made = []

    class Spaces:
        def __getattr__(self, name):
            def build(*args, **kwargs):
                made.append((name, args, kwargs))
                return name
            return build

    monkeypatch.setattr(formunpacker, "gym_space", Spaces())
    assert Formunpacker.deserialize(proto.SpaceDiscrete(n=3, start=1)) == "Discrete"
    assert made == [("Discrete", (3,), {"start": 1})]
