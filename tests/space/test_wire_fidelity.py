"""Values and spaces cross the wire unchanged: order, dtypes, shapes, charsets.

Every case is serialized in another process, with another hash seed (the
message layer's map order differs from process to process), and read back
here; the value read must equal the value sent in content, element types,
shapes and order. Messages without the fields that carry this (as older
writers build them) read as they always did.
"""

import os
import pickle
import subprocess
import sys
import textwrap
from collections import OrderedDict

import gymnasium as gym
import gymnasium.spaces as gym_space
import numpy as np
import pytest
from google.protobuf.message import Message

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.serializer import Serializer

# Built and serialized in the sending process. `SPACES` are sent as the server
# sends a space (wrapped in a Space), a seeded sample of each as a value, and
# `VALUES` as values.
CASES = textwrap.dedent(
    """
    from collections import OrderedDict

    import gymnasium as gym
    import gymnasium.spaces as S
    import numpy as np

    I64 = np.iinfo(np.int64)
    SPACES = {
        "box-int64-extremes": S.Box(I64.min, I64.max - 1, (2,), dtype=np.int64),
        "box-uint8-image": S.Box(0, 255, (4, 3, 3), dtype=np.uint8),
        "box-bool": S.Box(0, 1, (3,), dtype=bool),
        "box-float16": S.Box(np.float16(-1.5), np.float16(2.25), (2, 2), dtype=np.float16),
        "box-float64-exact": S.Box(np.array([0.1, -np.inf]), np.array([1e300, 7.3]),
                                   dtype=np.float64),
        "box-0d": S.Box(-2.5, 3.0, ()),
        "box-0d-int64": S.Box(-3, 4, (), dtype=np.int64),
        "text-unsorted-charset": S.Text(6, min_length=2, charset="zq9aZ_"),
        "graph-with-edges": S.Graph(S.Box(0, 5, (2,), dtype=np.int32), S.Discrete(4)),
        "graph-without-edges": S.Graph(S.Box(-1, 1, (3,), dtype=np.float64), None),
        "sequence": S.Sequence(S.Box(0, 9, (2,), dtype=np.int16)),
        "sequence-of-graphs": S.Sequence(S.Graph(S.Discrete(3), S.Box(0, 1, (1,)))),
        "dict-unsorted-nested": S.Dict(OrderedDict([
            ("zeta", S.Discrete(3, start=-1)),
            ("alpha", S.Dict(OrderedDict([("y", S.MultiBinary(2)), ("b", S.Box(0, 1, (2,)))]))),
            ("mid", S.MultiDiscrete([[2, 3], [4, 5]])),
            ("graph", S.Graph(S.Discrete(2), S.Discrete(2))),
        ])),
        "tuple": S.Tuple([S.Box(0, 1, (2,), dtype=np.uint16), S.Text(3, charset="cba"),
                          S.Graph(S.Discrete(2), None)]),
    }
    VALUES = {
        "nested-dicts": {"k%d" % i: {"z": i, "a": (i, {"q": None, "b": b"x"})}
                         for i in (9, 3, 7, 1, 8, 2, 6, 0, 5, 4)},
        "env-spec": gym.spec("CartPole-v1"),
    }
    """
)

SENDER = textwrap.dedent(
    """
    import pickle, sys
    from korvantis.utils.formpacker import Formpacker
    from korvantis.utils.serializer import Serializer

    exec(sys.argv[2])
    out = []
    for name, space in SPACES.items():
        msg = Formpacker.wrap_in_space(Serializer.serialize(space))
        out.append((name, "Space", msg.SerializeToString(), space))
        space.seed(7)
        sample = space.sample()
        out.append((name + ":sample", "DataType", Serializer.serialize(sample).SerializeToString(),
                    sample))
    for name, value in VALUES.items():
        out.append((name, "DataType", Serializer.serialize(value).SerializeToString(), value))
    with open(sys.argv[1], "wb") as f:
        pickle.dump(out, f)
    """
)

SPEC_KEYS = ("id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
             "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility",
             "kwargs")


@pytest.fixture(scope="module")
def sent(tmp_path_factory):
    """(name, message class, bytes, original value) of every case, from another process."""
    path = tmp_path_factory.mktemp("wire") / "cases.pickle"
    seed = "2" if os.environ.get("PYTHONHASHSEED") == "1" else "1"
    run = subprocess.run([sys.executable, "-c", SENDER, str(path), CASES], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "PYTHONHASHSEED": seed})
    assert run.returncode == 0, run.stderr
    with open(path, "rb") as f:
        return pickle.load(f)


def expected(value):
    """What the value codec gives back for `value`: built-in scalars for numpy's
    32/64-bit ones, arrays for lists, plain dicts and tuples, ten spec keys."""
    if isinstance(value, gym.envs.registration.EnvSpec):
        return {key: expected(getattr(value, key)) for key in SPEC_KEYS}
    if isinstance(value, gym_space.GraphInstance):
        return gym_space.GraphInstance(*map(expected, value))
    if isinstance(value, dict):
        return {key: expected(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(map(expected, value))
    if isinstance(value, list):
        return np.array(value)
    if isinstance(value, (np.int32, np.int64)):
        return int(value)
    if isinstance(value, np.float64):
        return float(value)
    return value


def assert_same(got, want, where="value"):
    """Equal in content, exact types, element types, shapes and order."""
    assert type(got) is type(want), where
    if isinstance(want, dict):
        assert list(got) == list(want), where
        for key in want:
            assert_same(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, tuple):
        assert len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
    elif isinstance(want, np.ndarray):
        assert (got.dtype, got.shape) == (want.dtype, want.shape), where
        assert np.array_equal(got, want), where
    elif isinstance(want, gym_space.Space):
        # Every attribute of the space but its random generator.
        state = {k: v for k, v in vars(want).items() if k != "_np_random"}
        assert_same({k: getattr(got, k) for k in state}, state, where)
    else:
        assert got == want, where


def test_every_case_reads_back_unchanged_in_another_process(sent):
    names = [name for name, *_ in sent]
    assert len(names) == 30 and "dict-unsorted-nested:sample" in names
    for name, cls, data, original in sent:
        got = Deserializer.deserialize(getattr(proto, cls).FromString(data))
        assert_same(got, original if cls == "Space" else expected(original), name)


# ---------------------------------------------------------------- older writers

# The fields that older writers do not fill, message by message.
NEW_FIELDS = {"DataTypeMap": ["keys"], "SpaceDict": ["keys"], "SpaceBox": ["dtype"],
              "SpaceBounds": ["raw", "bounded"], "SpaceText": ["charset_order"],
              "SpaceMultiDiscrete": ["dtype"]}


def as_older_writers_send(msg):
    """`msg` without the fields that older writers do not fill, at any depth."""
    for name in NEW_FIELDS.get(type(msg).DESCRIPTOR.name, []):
        msg.ClearField(name)
    for field, value in msg.ListFields():
        if field.message_type is None:
            continue
        if field.message_type.GetOptions().map_entry:
            values = value.values() if field.message_type.fields_by_name["value"].message_type \
                else []
        elif isinstance(value, Message):
            values = [value]
        else:
            values = value
        for item in values:
            as_older_writers_send(item)
    return msg


def older(value):
    msg = Serializer.serialize(value)
    if type(msg) is not proto.DataType:
        msg = Formpacker.wrap_in_space(msg)
    msg = type(msg).FromString(as_older_writers_send(msg).SerializeToString())
    return Deserializer.deserialize(msg), msg


def test_older_box_message_reads_as_float32_with_its_sent_shape():
    back, msg = older(gym_space.Box(np.array([0.1, -2]), np.array([3, 4.75]), dtype=np.float64))
    assert not msg.box.HasField("dtype") and msg.box.low.raw == b""
    assert back.dtype == np.float32 and back.low.dtype == np.float32 and back.shape == (2,)
    assert back.low.tolist() == [np.float32(0.1), -2.0] and back.high.tolist() == [3.0, 4.75]
    back, _ = older(gym_space.Box(0, 255, (2, 2), dtype=np.uint8))
    assert back.dtype == np.float32 and back.high.tolist() == [[255.0, 255.0]] * 2


def test_older_box_message_takes_its_boundedness_from_the_float32_bounds():
    back, msg = older(gym_space.Box(-np.inf, np.inf, (2,), np.int16))
    assert not msg.box.low.HasField("bounded") and not msg.box.high.HasField("bounded")
    assert back.bounded_below.tolist() == back.bounded_above.tolist() == [True, True]


def test_older_multi_discrete_message_reads_as_int64():
    back, msg = older(gym_space.MultiDiscrete([[2, 3], [4, 5]], dtype=np.int8,
                                              start=[[0, 1], [-1, 2]]))
    assert not msg.multi_discrete.HasField("dtype")
    assert back.dtype == back.nvec.dtype == back.start.dtype == np.int64
    assert back == gym_space.MultiDiscrete([[2, 3], [4, 5]], start=[[0, 1], [-1, 2]])


def test_older_zero_dimensional_box_message_arrives_one_by_one():
    back, _ = older(gym_space.Box(0, 1, ()))
    assert back.shape == (1, 1) and back.low.tolist() == [[0.0]]


def test_older_dict_messages_read_in_the_orders_they_always_had():
    value = {k: i for i, k in enumerate("qwertyuiop")}
    back, msg = older(value)
    assert back == value and list(back) == list(msg.map.values)
    space = gym_space.Dict(OrderedDict([("z", gym_space.Discrete(2)), ("a", gym_space.Discrete(3))]))
    back, _ = older(space)
    assert list(back.spaces) == ["a", "z"]  # a Dict space built from a plain dict sorts it


def test_older_text_message_reads_with_the_sorted_charset():
    back, _ = older(gym_space.Text(4, charset="zyx"))
    assert back.character_list == ("x", "y", "z")


def test_a_key_order_that_does_not_match_is_ignored():
    msg = Formpacker.wrap_in_space(Serializer.serialize(gym_space.Dict(
        OrderedDict([("z", gym_space.Discrete(2)), ("a", gym_space.Text(3, charset="ba"))]))))
    msg.dict.keys[:] = ["z", "z"]
    back = Deserializer.deserialize(msg)
    assert list(back.spaces) == ["a", "z"] and back["a"].character_list == ("b", "a")


# ---------------------------------------------------------------- user cases


def test_graph_instance_alone_is_sent_not_dropped():
    sample = gym_space.Graph(gym_space.Box(0, 1, (2,)), gym_space.Discrete(3), seed=1).sample()
    msg = Serializer.serialize(sample)
    assert isinstance(msg, proto.DataType) and msg.HasField("graph")
    assert_same(Deserializer.deserialize(msg), sample)


def test_a_space_of_no_known_kind_still_serializes_to_none():
    assert Serializer.serialize(gym_space.Space()) is None
