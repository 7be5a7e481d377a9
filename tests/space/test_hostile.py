"""Hostile and deeply nested input: a clear exception, never a crash or a leak."""

import json
import random
import subprocess
import sys
import textwrap
import threading

import gymnasium.spaces as gym_space
import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import formunpacker
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker

RICH = gym_space.Dict({
    "box": gym_space.Box(np.arange(6, dtype=np.float32).reshape(2, 3), 9.0),
    "seq": gym_space.Sequence(gym_space.Tuple([gym_space.Discrete(3, start=1), gym_space.Text(4, charset="ab")])),
    "graph": gym_space.Graph(gym_space.Box(0, 1, (2,)), gym_space.Discrete(2)),
    "md": gym_space.MultiDiscrete([[2, 3], [4, 5]]),
    "mb": gym_space.MultiBinary(5),
})


def wire(space):
    return Formpacker.wrap_in_space(Serializer.serialize(space)).SerializeToString()


def read_bytes(data):
    """Parse and read; returns the space or the exception raised."""
    try:
        return Deserializer.deserialize(proto.Space.FromString(data))
    except Exception as exc:  # every failure must be an ordinary exception
        return exc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def nested_tuple_bytes(depth):
    """A Space nested `depth` Tuples deep, encoded by hand (no message is built)."""
    data = b"\x1a\x02\x10\x02"  # Space.discrete = SpaceDiscrete(n=2)
    for _ in range(depth):
        tup = b"\x12" + varint(len(data)) + data  # SpaceTuple.spaces
        data = b"\x4a" + varint(len(tup)) + tup   # Space.tuple
    return data


def deep_space_message(depth):
    root = proto.Space()
    cur = root
    for _ in range(depth):
        cur = cur.tuple.spaces.add()
    cur.discrete.n = 2
    return root


def deep_gym_space(depth):
    space = gym_space.Discrete(2)
    for _ in range(depth):
        space = gym_space.Tuple([space])
    return space


# ---------------------------------------------------------------- bytes from the wire


def test_every_truncation_of_a_space_fails_cleanly_or_reads():
    data = wire(RICH)
    assert read_bytes(data) == RICH
    outcomes = [read_bytes(data[:cut]) for cut in range(len(data))]
    assert any(isinstance(o, Exception) for o in outcomes)
    for outcome in outcomes:
        assert isinstance(outcome, (Exception, gym_space.Space))


def test_corrupted_bytes_fail_cleanly_or_read():
    data = bytearray(wire(RICH))
    rng = random.Random(1234)
    for _ in range(400):
        mutated = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        outcome = read_bytes(bytes(mutated))
        assert isinstance(outcome, (Exception, gym_space.Space))


def test_nesting_within_protobufs_parse_limit_reads():
    space = Deserializer.deserialize(proto.Space.FromString(nested_tuple_bytes(45)))
    for _ in range(45):
        assert type(space) is gym_space.Tuple
        (space,) = space.spaces
    assert space == gym_space.Discrete(2)


def test_nesting_past_protobufs_parse_limit_is_refused_by_the_parser():
    with pytest.raises(Exception, match="Error parsing message"):
        proto.Space.FromString(nested_tuple_bytes(5000))


@pytest.mark.parametrize(
    "shape, low, high",
    [([3], [0, 0], [1, 1, 1]), ([2, 2], [0] * 4, [1] * 5), ([], [0, 0], [1, 1])],
    ids=["low-short", "high-long", "no-shape-two-values"],
)
def test_bounds_that_do_not_fit_the_shape(shape, low, high):
    msg = proto.Space(box=proto.SpaceBox(shape=shape, low=proto.SpaceBounds(values=low),
                                         high=proto.SpaceBounds(values=high)))
    with pytest.raises(ValueError, match="cannot reshape"):
        Deserializer.deserialize(proto.Space.FromString(msg.SerializeToString()))


@pytest.mark.parametrize(
    "message",
    [
        proto.SpaceDiscrete(n=0),
        proto.SpaceMultiBinary(n=-3),
        proto.SpaceMultiDiscrete(nvec=[0, 2], shape=[2]),
        proto.SpaceText(length=-1),
        proto.SpaceSequence(),
    ],
    ids=lambda m: type(m).__name__,
)
def test_refused_parameters_raise(message):
    with pytest.raises((AssertionError, ValueError)):
        Deserializer.deserialize(message)


def test_graph_of_a_tuple_node_space(gymnasium_version):
    message = proto.SpaceGraph(node_space=proto.SpaceInfo(space=proto.Space(tuple=proto.SpaceTuple())))
    # gymnasium up to 1.3 takes only a Box or a Discrete as a Graph's node
    # space and refuses any other with an assert; 1.4 takes any space.
    if gymnasium_version >= (1, 4):
        assert Deserializer.deserialize(message) == gym_space.Graph(gym_space.Tuple(()), None)
    else:
        with pytest.raises(AssertionError):
            Deserializer.deserialize(message)


# ---------------------------------------------------------------- deep nesting in memory


def test_deep_space_message_built_in_memory_raises_recursion_error():
    with pytest.raises(RecursionError):
        Deserializer.deserialize(deep_space_message(5000))


def test_deep_space_info_chain_raises_recursion_error():
    root = proto.SpaceInfo()
    cur = root
    for _ in range(5000):
        cur = cur.space.sequence.space
    cur.space.discrete.n = 2
    with pytest.raises(RecursionError):
        Formunpacker.deserialize_space(root)


@pytest.mark.parametrize(
    "wrap",
    [lambda s: gym_space.Tuple([s]), lambda s: gym_space.Dict({"k": s}),
     lambda s: gym_space.Sequence(s)],
    ids=["tuple", "dict", "sequence"],
)
def test_deep_gymnasium_space_raises_recursion_error(wrap):
    space = gym_space.Discrete(2)
    for _ in range(5000):
        space = wrap(space)
    with pytest.raises(RecursionError):
        Serializer.serialize(space)


def test_deep_scenario_raises_recursion_error():
    class Scenario:
        def __init__(self, inner):
            self.state = {"k": type("Entry", (), {"space": inner})()}

    value = 1
    for _ in range(5000):
        value = Scenario(value)
    with pytest.raises(RecursionError):
        Serializer.serialize(value)


def test_no_crash_with_a_raised_recursion_limit():
    # With the interpreter's limit far above what the C stack holds, the
    # codec's own bound must still stop the descent, on every nesting path.
    script = textwrap.dedent(
        """
        import sys
        sys.setrecursionlimit(10**6)
        import gymnasium.spaces as gym_space
        from korvantis.proto.korvantis.v1 import main_pb2 as proto
        from korvantis.utils.serializer import Serializer
        from korvantis.utils.deserializer import Deserializer

        class Scenario:
            def __init__(self, inner):
                self.state = {"k": type("Entry", (), {"space": inner})()}

        wrap = {
            "tuple": lambda s: gym_space.Tuple([s]),
            "dict": lambda s: gym_space.Dict({"k": s}),
            "sequence": lambda s: gym_space.Sequence(s),
            "scenario": Scenario,
        }
        step = {
            "tuple": lambda m: m.tuple.spaces.add(),
            "dict": lambda m: m.dict.spaces["k"],
            "sequence": lambda m: m.sequence.space.space,
        }
        for kind, make in wrap.items():
            value = gym_space.Discrete(2)
            for _ in range(40000):
                value = make(value)
            try:
                Serializer.serialize(value)
            except RecursionError:
                print("writer stopped", kind)
            if kind in step:
                root = proto.Space()
                cur = root
                for _ in range(40000):
                    cur = step[kind](cur)
                cur.discrete.n = 2
                try:
                    Deserializer.deserialize(root)
                except RecursionError:
                    print("reader stopped", kind)
        """
    )
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True,
                          text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:7] == [
        "writer stopped tuple", "reader stopped tuple", "writer stopped dict", "reader stopped dict",
        "writer stopped sequence", "reader stopped sequence", "writer stopped scenario"]


# ---------------------------------------------------------------- references and threads


def test_no_reference_leaks_on_success_and_failure():
    space = gym_space.Dict({"a": gym_space.Box(0, 1, (2,)), "b": gym_space.Discrete(3)})
    msg = Formpacker.wrap_in_space(Serializer.serialize(space))
    bad = proto.Space(constant=proto.SpaceConstant())
    unknown = object()
    watched = [space, msg, bad, unknown, space.spaces["a"], msg.dict]

    def exercise():
        for _ in range(200):
            Deserializer.deserialize(Formpacker.wrap_in_space(Serializer.serialize(space)))
            Deserializer.deserialize(msg)
            for call, arg in ((Deserializer.deserialize, bad), (Serializer.serialize, unknown),
                              (Formpacker.wrap_in_space, unknown)):
                try:
                    call(arg)
                except ValueError:
                    pass
                else:
                    raise AssertionError("no error")

    exercise()  # warm-up: caches filled once
    before = [sys.getrefcount(o) for o in watched]
    exercise()
    assert [sys.getrefcount(o) for o in watched] == before


def test_concurrent_use_from_threads():
    errors = []

    def work():
        try:
            for _ in range(100):
                assert Deserializer.deserialize(Formpacker.wrap_in_space(Serializer.serialize(RICH))) == RICH
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors


# ---------------------------------------------------------------- messages that do not hang together


def _box(shape=(2,), dtype="int16", **fields):
    """A Space with an exact box of two int16 elements, fields replaced."""
    box = proto.SpaceBox(shape=shape, dtype=dtype)
    box.low.raw = np.zeros(2, np.int16).tobytes()
    box.high.raw = np.ones(2, np.int16).tobytes()
    for name, value in fields.items():
        part, _, field = name.partition("_")
        setattr(getattr(box, part), field, value)
    return proto.Space(box=box)


def _older_box(shape, values):
    bounds = proto.SpaceBounds(values=values)
    return proto.Space(box=proto.SpaceBox(shape=shape, low=bounds, high=bounds))


def _multi_discrete(**fields):
    return proto.Space(multi_discrete=proto.SpaceMultiDiscrete(**{"nvec": [2, 3], **fields}))


def _text(charset, order):
    return proto.Space(text=proto.SpaceText(length=3, charset=charset, vocab_size=len(charset),
                                            charset_order=order))


def _graph(nodes, edges, links):
    return proto.DataType(graph=proto.DataTypeGraph(
        nodes=Valuepacker.serialize(nodes), edges=Valuepacker.serialize(edges),
        edge_links=Valuepacker.serialize(links)))


def _array(values, shape, dtype):
    return proto.DataType(array=proto.DataTypeArray(values=values, shape=shape, dtype=dtype))


NODES, LINK = np.zeros((2, 1), np.float32), np.array([[0, 1]])

# message, exception, a fragment of its text (which names the field)
INCONSISTENT = {
    "box-dtype-unparsable": (_box(dtype="i4,,"), TypeError,
                             "SpaceBox.dtype: data type 'i4,,' not understood"),
    "box-dtype-unknown": (_box(dtype="no such type"), TypeError, "SpaceBox.dtype: data type"),
    # numpy 1 takes the text and wraps its size around; numpy 2 refuses it
    "box-dtype-wrapping-size": (_box(dtype="S999999999999"), (TypeError, ValueError),
                                "SpaceBox.dtype: "),
    "box-dtype-object": (_box(dtype="O"), ValueError, "SpaceBox.low.raw: 4 bytes for 2 "),
    "box-dtype-zero-size": (_box(dtype="V0"), ValueError, "SpaceBox.low.raw: 4 bytes for 2 "),
    "box-shape-negative": (_box(shape=[-1]), ValueError,
                           "SpaceBox.shape: negative dimensions are not allowed: (-1,)"),
    "older-box-shape-negative": (_older_box([-1], [0.0, 1.0]), ValueError,
                                 "SpaceBox.shape: negative dimensions"),
    "box-shape-huge": (_box(shape=[2 ** 40, 2 ** 40]), ValueError,
                       "SpaceBox.shape: (1099511627776, 1099511627776) holds too many"),
    "box-raw-partial": (_box(low_raw=b"\0" * 3), ValueError, "SpaceBox.low.raw: 3 bytes for 2"),
    "box-raw-too-many": (_box(high_raw=b"\0" * 6), ValueError, "SpaceBox.high.raw: 6 bytes for 2"),
    "box-bounded-short": (_box(low_bounded=b"\1"), ValueError,
                          "SpaceBox.low.bounded: 1 flags for 2 elements"),
    "box-bounded-not-a-flag": (_box(high_bounded=b"\1\2"), ValueError,
                               "SpaceBox.high.bounded: flag 2 is neither 0 nor 1"),
    "multi-discrete-shape-negative": (_multi_discrete(shape=[-1]), ValueError,
                                      "SpaceMultiDiscrete.shape: negative dimensions"),
    "multi-discrete-nvec-count": (_multi_discrete(shape=[3]), ValueError,
                                  "SpaceMultiDiscrete.nvec: 2 values for the shape (3,)"),
    "multi-discrete-start-count": (_multi_discrete(shape=[2], start=[1]), ValueError,
                                   "SpaceMultiDiscrete.start: 1 values for the shape (2,)"),
    "multi-discrete-dtype-float": (_multi_discrete(dtype="float32"), ValueError,
                                   "SpaceMultiDiscrete.dtype: 'float32' is not an integer type"),
    "multi-discrete-dtype-unparsable": (_multi_discrete(dtype="i4,,"), TypeError,
                                        "SpaceMultiDiscrete.dtype: data type 'i4,,' not"),
    "discrete-dtype-float": (proto.Space(discrete=proto.SpaceDiscrete(n=2, dtype="float32")),
                             ValueError, "SpaceDiscrete.dtype: 'float32' is not an integer type"),
    "discrete-dtype-bool": (proto.Space(discrete=proto.SpaceDiscrete(n=2, dtype="bool")),
                            ValueError, "SpaceDiscrete.dtype: 'bool' is not an integer type"),
    "discrete-dtype-unparsable": (proto.Space(discrete=proto.SpaceDiscrete(n=2, dtype="i4,,")),
                                  TypeError, "SpaceDiscrete.dtype: data type 'i4,,' not"),
    "multi-binary-size-negative": (proto.Space(multi_binary=proto.SpaceMultiBinary(size=[2, -2])),
                                   ValueError, "SpaceMultiBinary.size: negative dimensions"),
    "text-order-repeats-a-character": (_text("ab", "aab"), ValueError,
                                       "SpaceText.charset_order: 'aab' is not an order of"),
    "text-order-of-other-characters": (_text("ab", "bc"), ValueError,
                                       "SpaceText.charset_order: 'bc' is not an order of"),
    "graph-links-out-of-range": (_graph(NODES, np.zeros(1), np.array([[0, 2]])), ValueError,
                                 "DataTypeGraph.edge_links must index the 2 nodes (0 to 1), not 2"),
    "graph-links-negative": (_graph(NODES, np.zeros(1), np.array([[-1, 0]])), ValueError,
                             "DataTypeGraph.edge_links must index the 2 nodes (0 to 1), not -1"),
    "graph-links-flat": (_graph(NODES, np.zeros(2), np.array([0, 1])), ValueError,
                         "DataTypeGraph.edge_links must have the shape (edges, 2), not (2,)"),
    "graph-links-float": (_graph(NODES, np.zeros(1), LINK.astype(float)), ValueError,
                          "DataTypeGraph.edge_links must hold integers, not float64"),
    "graph-links-for-other-edges": (_graph(NODES, np.zeros(3), LINK), ValueError,
                                    "DataTypeGraph.edge_links has 1 rows for 3 edges"),
    "graph-links-text": (_graph(NODES, np.zeros(1), "0-1"), TypeError,
                         "DataTypeGraph.edge_links must be a numpy array or None, not <class"),
    "graph-nodes-text": (_graph("abc", None, None), TypeError,
                         "DataTypeGraph.nodes must be a numpy array, not <class 'str'>"),
    "graph-nodes-none": (_graph(None, None, None), TypeError, "DataTypeGraph.nodes must be"),
    "graph-nodes-zero-dimensional": (_graph(np.zeros(()), None, None),
                                     ValueError, "DataTypeGraph.nodes must have one row per node"),
    "graph-edges-tuple": (_graph(NODES, (1, 2), None), TypeError,
                          "DataTypeGraph.edges must be a numpy array or None, not <class 'tuple'>"),
    # numpy's reshape names the shape that the element type's sub-array misses
    "array-sub-array-dtype": (_array(b"\0" * 48, [1], "(2,3)f8"), ValueError,
                              "cannot reshape array of size 6 into shape (1,)"),
    "array-dtype-unparsable": (_array(b"", [0], "i4,,"), TypeError,
                               "data type 'i4,,' not understood"),
}


@pytest.mark.parametrize("msg, exc, text", INCONSISTENT.values(), ids=INCONSISTENT.keys())
def test_inconsistent_message_is_refused_naming_the_field(msg, exc, text):
    wired = type(msg).FromString(msg.SerializeToString())
    with pytest.raises(exc) as err:
        Deserializer.deserialize(wired)
    assert text in str(err.value)
    assert not isinstance(err.value, SyntaxError)


# ---------------------------------------------------------------- sizes the message does not carry
# A stacked Sequence makes gymnasium build the batched form of its feature
# space, a Graph (1.x) those of its node and edge spaces: a MultiBinary's
# batched form is an array of the size its message declares in one integer,
# a Sequence's a copy of the whole space. The reader refuses a message that
# would make gymnasium build more than 2**24 elements or 4096 spaces beyond
# what it carries, before anything is built.


def _mb(n=None, size=()):
    return proto.Space(multi_binary=proto.SpaceMultiBinary(n=n, size=size))


def _stacked(feature):
    return proto.Space(sequence=proto.SpaceSequence(space=proto.SpaceInfo(space=feature),
                                                    stack=True))


def _graph_space(node, edges=None):
    graph = proto.SpaceGraph(node_space=proto.SpaceInfo(space=node))
    if edges is not None:
        graph.edges.space.CopyFrom(edges)
    return proto.Space(graph=graph)


def _stacked_nested(depth):
    space = proto.Space(discrete=proto.SpaceDiscrete(n=2))
    for _ in range(depth):
        space = _stacked(space)
    return space


_DISCRETE = proto.Space(discrete=proto.SpaceDiscrete(n=2))

# message, the field that the refusal names
OVERSIZED = {
    "stacked-multi-binary": (_stacked(_mb(2 ** 27)), "SpaceSequence.stack"),
    "stacked-multi-binary-of-16-gib": (_stacked(_mb(2 ** 31)), "SpaceSequence.stack"),
    "stacked-multi-binary-by-shape": (_stacked(_mb(size=[2 ** 13, 2 ** 13])), "SpaceSequence.stack"),
    "stacked-multi-binary-past-64-bits": (_stacked(_mb(size=[2 ** 40, 2 ** 40])),
                                          "SpaceSequence.stack"),
    "stacked-tuple": (_stacked(proto.Space(tuple=proto.SpaceTuple(spaces=[_DISCRETE, _mb(2 ** 27)]))),
                      "SpaceSequence.stack"),
    "stacked-dict": (_stacked(proto.Space(dict=proto.SpaceDict(spaces={"a": _mb(2 ** 27)}))),
                     "SpaceSequence.stack"),
    "graph-node-space": (_graph_space(_mb(2 ** 27)), "SpaceGraph.node_space"),
    "graph-edge-space": (_graph_space(_DISCRETE, _mb(2 ** 27)), "SpaceGraph.edges"),
    "tuple-of-stacked-sequences": (proto.Space(tuple=proto.SpaceTuple(
        spaces=[_stacked(_mb(2 ** 22))] * 8)), "SpaceTuple.spaces"),
    "dict-of-graphs": (proto.Space(dict=proto.SpaceDict(
        spaces={str(i): _graph_space(_mb(2 ** 22)) for i in range(8)})), "SpaceDict.spaces"),
    # each level copies the one inside: some 2**depth spaces
    "stacked-sequences-nested": (_stacked_nested(30), "SpaceSequence.stack"),
}

_READ_AND_MEASURE = textwrap.dedent(
    """
    import json, resource, sys
    from korvantis.proto.korvantis.v1 import main_pb2 as proto
    from korvantis.utils.deserializer import Deserializer

    msg = proto.Space.FromString(bytes.fromhex(sys.argv[1]))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        Deserializer.deserialize(msg)
        outcome = ["read", ""]
    except Exception as exc:
        outcome = [type(exc).__name__, str(exc)]
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before  # KiB on Linux
    print(json.dumps(outcome + [grown]))
    """
)


@pytest.mark.parametrize("msg, field", OVERSIZED.values(), ids=OVERSIZED.keys())
def test_sizes_the_message_does_not_carry_are_refused_before_anything_is_built(msg, field):
    data = msg.SerializeToString()
    assert len(data) < 1200
    done = subprocess.run([sys.executable, "-c", _READ_AND_MEASURE, data.hex()],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    kind, text, grown_kib = json.loads(done.stdout)
    assert kind == "ValueError"
    assert text.startswith(field + ": the space would make gymnasium build ")
    assert "that the message does not carry; a space message may ask for " in text
    assert grown_kib < 32 * 1024  # building it would take hundreds of MiB or more


def test_refused_size_leaves_the_gymnasium_constructors_uncalled(monkeypatch):
    made = []

    class Spaces:
        def __getattr__(self, name):
            return lambda *args, **kwargs: made.append(name) or name

    monkeypatch.setattr(formunpacker, "gym_space", Spaces())
    box = proto.Space(box=proto.SpaceBox(shape=[1], low=proto.SpaceBounds(values=[0]),
                                         high=proto.SpaceBounds(values=[1])))
    msg = proto.Space(tuple=proto.SpaceTuple(spaces=[box, _stacked(_mb(2 ** 30))]))
    for read in (Deserializer.deserialize, Formunpacker.unwrap_space,
                 lambda m: Formunpacker.deserialize_space_tuple(m.tuple),
                 lambda m: Formunpacker.deserialize_space(proto.SpaceInfo(space=m))):
        with pytest.raises(ValueError, match="^SpaceSequence.stack: "):
            read(msg)
    assert made == []


@pytest.mark.parametrize(
    "space",
    [
        gym_space.Sequence(gym_space.Box(0, 255, (210, 160, 3), np.uint8), stack=True),
        gym_space.Sequence(gym_space.Box(0, 255, (4, 84, 84), np.uint8), stack=True),
        gym_space.Sequence(gym_space.Dict({"frame": gym_space.Box(0, 1, (64, 64, 3)),
                                           "keys": gym_space.MultiBinary(128)}), stack=True),
        gym_space.Graph(gym_space.Box(0, 1, (84, 84, 4)), gym_space.Discrete(3)),
        gym_space.Tuple([gym_space.Sequence(gym_space.MultiBinary(2 ** 16), stack=True)] * 8),
    ],
    ids=["atari-frames", "frame-stacks", "dict-of-frames-and-keys", "graph-of-images",
         "tuple-of-stacked-sequences"],
)
def test_spaces_of_real_environments_are_far_inside_the_limits(space):
    assert Deserializer.deserialize(Formpacker.wrap_in_space(Serializer.serialize(space))) == space


def test_stacked_sequences_nested_ten_deep_read():
    space = gym_space.Discrete(2)
    for _ in range(10):
        space = gym_space.Sequence(space, stack=True)
    msg = Formpacker.wrap_in_space(Serializer.serialize(space))
    assert Deserializer.deserialize(msg) == space
    with pytest.raises(ValueError, match="^SpaceSequence.stack: .* 5106 spaces that"):
        Deserializer.deserialize(_stacked(msg))


# ---------------------------------------------------------------- inputs that change while read


def test_bounds_list_emptied_while_read():
    """An element's __float__ empties the list of bounds the reader walks."""

    class Emptying:
        def __float__(self):
            low.clear()
            return 0.5

    class Bound:
        def __init__(self, values):
            self.values = values

    class BoxLike:
        shape = [2]

    low = []
    low.extend([Emptying(), float("1.5")])
    msg = BoxLike()
    msg.low, msg.high = Bound(low), Bound([4.0, 4.0])
    box = Formunpacker.deserialize_space_box(msg)
    assert box.low.tolist() == [0.5, 1.5] and box.high.tolist() == [4.0, 4.0]
