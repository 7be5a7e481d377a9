"""Spaces written by Serializer, sent as bytes and read back by Deserializer."""

import gymnasium.spaces as gym_space
import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.serializer import Serializer

B = gym_space.Box
D = gym_space.Discrete


def send(space):
    """What a server answers for a space and what the client reads from it."""
    wrapped = Formpacker.wrap_in_space(Serializer.serialize(space))
    data = proto.ObservationSpaceInfoResponse(result=wrapped).SerializeToString()
    return Deserializer.deserialize(proto.ObservationSpaceInfoResponse.FromString(data).result)


def nested(depth):
    space = D(3, start=1)
    for level in range(depth):
        kind = level % 4
        if kind == 0:
            space = gym_space.Tuple([space, B(0, 1, (2,))])
        elif kind == 1:
            space = gym_space.Dict({"inner": space, "flag": gym_space.MultiBinary(2)})
        elif kind == 2:
            space = gym_space.Sequence(space, stack=False)
        else:
            space = gym_space.Tuple([space])
    return space


CASES = {
    "box": B(-1.5, 2.5, (3,)),
    "box-2x3": B(np.arange(6, dtype=np.float32).reshape(2, 3), 10.0),
    "box-infinite": B(-np.inf, np.inf, (2,)),
    "box-mixed-bounds": B(np.array([0.0, -np.inf], dtype=np.float32), np.array([np.inf, 1.0], dtype=np.float32)),
    "discrete": D(7),
    "discrete-start": D(5, start=-2),
    "multi-binary-int": gym_space.MultiBinary(6),
    "multi-binary-shape": gym_space.MultiBinary((2, 3)),
    "multi-discrete": gym_space.MultiDiscrete([2, 3, 4]),
    "multi-discrete-2d-start": gym_space.MultiDiscrete([[2, 3], [4, 5]], start=[[1, 0], [-3, 7]]),
    "text": gym_space.Text(12),
    "text-lengths-charset": gym_space.Text(6, min_length=0, charset="ACGT"),
    "tuple-empty": gym_space.Tuple([]),
    "tuple": gym_space.Tuple([D(2), B(0, 1, (2,)), gym_space.Text(3, charset="xy")]),
    "dict-empty": gym_space.Dict({}),
    "dict": gym_space.Dict({"pos": B(-1, 1, (2,)), "gear": D(4, start=1), "bits": gym_space.MultiBinary(3)}),
    "dict-of-empty-children": gym_space.Dict({"t": gym_space.Tuple([]), "d": gym_space.Dict({})}),
    "sequence": gym_space.Sequence(B(0, 1, (2,))),
    "sequence-stack": gym_space.Sequence(D(4), stack=True),
    "graph": gym_space.Graph(B(0, 1, (3,)), D(4)),
    "graph-no-edges": gym_space.Graph(D(5, start=1), None),
    "sequence-of-dict-of-tuple": gym_space.Sequence(
        gym_space.Dict({"t": gym_space.Tuple([gym_space.MultiDiscrete([3, 3]), gym_space.Graph(D(2), B(0, 1, (1,)))])})),
    "nested-12": nested(12),
    "nested-30": nested(30),
}


@pytest.mark.parametrize("space", CASES.values(), ids=CASES.keys())
def test_round_trip_gives_an_equal_space(space):
    back = send(space)
    assert type(back) is type(space)
    assert back == space
    assert space == back


def test_nesting_deeper_than_the_wire_carries_round_trips_in_memory():
    space = nested(150)
    assert Deserializer.deserialize(Formpacker.wrap_in_space(Serializer.serialize(space))) == space


def test_nesting_deeper_than_protobufs_parse_limit_fails_to_parse():
    data = Formpacker.wrap_in_space(Serializer.serialize(nested(150))).SerializeToString()
    with pytest.raises(Exception, match="Error parsing message"):
        proto.Space.FromString(data)


# A bare message (no call's message around it) parses up to these depths and
# fails one level beyond, as the README states: a tuple takes two of
# protobuf's 100 levels, a dict three, a `Space` wrapper one.
BARE_LIMITS = {
    "value-tuples": (proto.DataType, lambda v: (v,), 1, 50),
    "value-dicts": (proto.DataType, lambda v: {"k": v}, 1, 33),
    "space-tuples": (proto.Space, lambda s: gym_space.Tuple([s]), D(2), 49),
    "space-dicts": (proto.Space, lambda s: gym_space.Dict({"k": s}), D(2), 33),
}


@pytest.mark.parametrize("cls, wrap, innermost, limit", BARE_LIMITS.values(),
                         ids=BARE_LIMITS.keys())
def test_a_bare_message_parses_up_to_protobufs_nesting_limit(cls, wrap, innermost, limit):
    def nest(depth):
        value = innermost
        for _ in range(depth):
            value = wrap(value)
        return value

    def parsed(value):
        msg = Serializer.serialize(value)
        if cls is proto.Space:
            msg = Formpacker.wrap_in_space(msg)
        return Deserializer.deserialize(cls.FromString(msg.SerializeToString()))

    assert parsed(nest(limit)) == nest(limit)
    with pytest.raises(Exception, match="Error parsing message"):
        parsed(nest(limit + 1))


def test_sequence_uses_a_replaced_serialize_action_space(monkeypatch):
    calls = []
    original = Formpacker.serialize_action_space

    def spy(space):
        calls.append(space)
        return original(space)

    monkeypatch.setattr(Formpacker, "serialize_action_space", staticmethod(spy))
    feature = D(3)
    msg = Serializer.serialize(gym_space.Sequence(feature))
    assert calls == [feature]
    assert msg.sequence.space.space.discrete.n == 3


def test_box_comes_back_with_its_dtype_exact_bounds_and_exact_shape():
    # Messages of older writers read as float32 with (1, 1) for an empty
    # shape: see test_wire_fidelity.py.
    space = B(np.array([0.1, -2]), np.array([3, 4.75]), dtype=np.float64)
    back = send(space)
    assert back.dtype == np.float64 and back.low.tolist() == [0.1, -2.0]
    assert send(B(0, 255, (2, 2), dtype=np.uint8)).dtype == np.uint8
    back = send(B(0, 1, ()))
    assert back.shape == () and back.low.shape == () and back.dtype == np.float32


def test_multi_binary_keeps_the_form_it_was_built_with():
    assert send(gym_space.MultiBinary(4)).n == 4
    assert send(gym_space.MultiBinary([4])).n == (4,)


def test_multi_discrete_keeps_values_whatever_its_element_type():
    space = gym_space.MultiDiscrete(np.array([2, 9], dtype=np.int32), start=[1, -1], dtype=np.int32)
    back = send(space)
    # gymnasium 0.29's MultiDiscrete equality ignores the element type, 1.x's
    # compares it too: the dtype is checked on its own.
    assert back == space and back.dtype == np.int32
    assert back.nvec.tolist() == [2, 9] and back.start.tolist() == [1, -1]


def test_round_trip_spaces_sample_like_the_original():
    space = gym_space.Dict({"a": B(0, 1, (2,)), "b": D(3), "c": gym_space.MultiDiscrete([2, 5])})
    back = send(space)
    space.seed(7)
    back.seed(7)
    for _ in range(3):
        x, y = space.sample(), back.sample()
        assert back.contains(x) and space.contains(y)
