"""Values and spaces cross the wire unchanged, or the writer refuses them.

A deterministic corpus (named cases, and seeded generated values, spaces and
samples of every kind and element type) is written in one process and read
back in another, each with its own hash seed (the message layer's map order
differs from process to process). Every case must come back exactly (type,
element type, shape, bytes, key order, and every attribute of a space, those
that `==` ignores included) or be refused by the writer with a TypeError or
ValueError; a message that the writer made and the reader refuses is a
failure. Messages without the fields that carry this (as older writers build
them) read as they always did.

Run as a script, this module is either side of the exchange:
    python test_wire_fidelity.py write FILE [COUNT]
    python test_wire_fidelity.py read FILE [COUNT]    # prints a JSON summary
"""

import json
import os
import pickle
import random
import struct
import subprocess
import sys
import warnings
from collections import OrderedDict, namedtuple
from types import SimpleNamespace

import gymnasium as gym
import gymnasium.spaces as S
import numpy as np
import pytest
from google.protobuf.message import Message

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.serializer import Serializer

GENERATED = 1500  # generated cases besides the named ones
SEED = 22

# ---------------------------------------------------------------- the corpus

I64 = np.iinfo(np.int64)
Pair = namedtuple("Pair", "left right")


def refused_or(make):
    """`make()`, or None where the installed gymnasium refuses to make it:
    1.x refuses Box bounds past the range of the element type, which 0.29
    casts (and counts as bounded)."""
    try:
        return make()
    except ValueError:
        return None


def where_taken(make):
    """`make()`, or None where the installed gymnasium does not take it: 0.29
    and 1.1 have no Discrete element type nor Dict sort_keys, and 1.2 on
    refuse a Text charset of strings longer (or shorter) than one character."""
    try:
        return make()
    except (AssertionError, TypeError, ValueError):
        return None


def named_cases():
    """(name, "space" or "value", object): cases picked by hand."""
    spaces = {
        "box-int64-extremes": S.Box(I64.min, I64.max - 1, (2,), dtype=np.int64),
        "box-uint8-image": S.Box(0, 255, (4, 3, 3), dtype=np.uint8),
        "box-bool": S.Box(0, 1, (3,), dtype=bool),
        "box-float16": S.Box(np.float16(-1.5), np.float16(2.25), (2, 2), dtype=np.float16),
        "box-float64-exact": S.Box(np.array([0.1, -np.inf]), np.array([1e300, 7.3]),
                                   dtype=np.float64),
        "box-0d": S.Box(-2.5, 3.0, ()),
        "box-0d-int64": S.Box(-3, 4, (), dtype=np.int64),
        "box-int16-unbounded": S.Box(-np.inf, np.inf, (2,), np.int16),
        "box-float16-bounded-past-its-range": refused_or(
            lambda: S.Box(-1e308, 1e308, (2,), np.float16)),
        "box-int32-half-bounded": S.Box(np.array([-np.inf, 0]), np.array([5, np.inf]),
                                        dtype=np.int32),
        "multi-discrete-int8": S.MultiDiscrete([3, 4], dtype=np.int8),
        "multi-discrete-uint16-2d": S.MultiDiscrete([[2, 3], [4, 5]], dtype=np.uint16),
        "multi-discrete-uint64-past-int64": S.MultiDiscrete([2 ** 63 + 5], dtype=np.uint64),
        "text-unsorted-charset": S.Text(6, min_length=2, charset="zq9aZ_"),
        "text-repeated-characters": S.Text(4, charset="abca"),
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
        "dict-bytes-key": S.Dict({b"k": S.Discrete(2)}),
        "tuple": S.Tuple([S.Box(0, 1, (2,), dtype=np.uint16), S.Text(3, charset="cba"),
                          S.Graph(S.Discrete(2), None)]),
        "discrete-uint8": where_taken(lambda: S.Discrete(4, start=2, dtype=np.uint8)),
        "discrete-int16-negative-start": where_taken(
            lambda: S.Discrete(5, start=-3, dtype=np.int16)),
        "dict-unsorted-keys": where_taken(lambda: S.Dict(
            {"z": S.Discrete(2), "a": S.Box(0, 1, (2,))}, sort_keys=False)),
        "sequence-of-discrete-int32": where_taken(
            lambda: S.Sequence(S.Discrete(3, dtype=np.int32), stack=True)),
        "text-charset-of-strings": where_taken(lambda: S.Text(4, charset=["ab", "c"])),
        "text-charset-with-an-empty-string": where_taken(lambda: S.Text(4, charset=["", "q"])),
    }
    nodes = np.zeros((3, 1), np.float32)
    values = {
        "nested-dicts": {"k%d" % i: {"z": i, "a": (i, {"q": None, "b": b"x"})}
                         for i in (9, 3, 7, 1, 8, 2, 6, 0, 5, 4)},
        "env-spec": gym.spec("CartPole-v1"),
        "env-spec-bytes-keyword": gym.envs.registration.EnvSpec("Made-v0", "made:Env",
                                                                kwargs={b"size": 3}),
        "bytes-and-text-keys": {b"k": 1, "k": 2},
        "bytes-key-inside": {"a": {b"\x00": (b"v",)}},
        "structured": np.zeros(2, dtype=[("a", "<i4"), ("b", ">f8")]),
        "structured-aligned": np.zeros(2, np.dtype([("a", "i1"), ("b", ">f8")], align=True)),
        "graph-links-out-of-range": S.GraphInstance(nodes, np.zeros(1), np.array([[0, 3]])),
        "graph-links-flat": S.GraphInstance(nodes, np.zeros(2), np.array([0, 1])),
        "graph-links-float": S.GraphInstance(nodes, np.zeros(1), np.array([[0.0, 1.0]])),
        "graph-nodes-text": S.GraphInstance("abc", None, None),
        "masked-array": np.ma.array([1.0, -999.0, 3.0], mask=[0, 1, 0]),
        "masked-array-in-a-dict": {"obs": np.ma.array([1, 2], mask=[1, 0]), "step": 3},
    }
    spaces = {name: space for name, space in spaces.items() if space is not None}
    cases = [(name, "space", space) for name, space in spaces.items()]
    for name, space in spaces.items():
        try:
            cases.append((name + ":sample", "value", sample_of(space, 7)))
        except OverflowError:  # gymnasium draws from no range this wide
            pass
        except ValueError:
            # A Text whose charset repeats a character: gymnasium 1.1 keeps
            # the repeats in its character list but weighs only the distinct
            # characters, and numpy refuses that draw (0.29 draws from the
            # list; 1.4 drops the repeats when it makes the space).
            if not (isinstance(space, S.Text)
                    and len(space.character_list) > len(space.character_set)):
                raise
    return cases + [(name, "value", value) for name, value in values.items()]


def sample_of(space, seed):
    space.seed(seed)
    return space.sample()


# Element types of arrays: numpy's kinds and byte orders, and the layouts
# that have no text numpy can read back.
ARRAY_DTYPES = [
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64", "longdouble", "complex64", "complex128",
    ">i2", ">u4", ">i8", ">f4", ">f8", ">c8", "S1", "S7", "U1", "U5", ">U3", "V3",
    "M8[ns]", "M8[D]", ">M8[s]", "m8[ms]", "O",
    np.dtype([("a", "<i4"), ("b", ">f8")]),
    np.dtype([("a", "i1"), ("b", ">f8")], align=True),
    np.dtype({"names": ["a"], "formats": ["<i4"], "offsets": [4], "itemsize": 12}),
    np.dtype("i2,(2,)f4"),
] + ([np.dtypes.StringDType()] if hasattr(np, "dtypes") and hasattr(np.dtypes, "StringDType")
     else [])
BOX_DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
              "float16", "float32", "float64"]
MD_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
CHARSETS = ["abc", "zyx", "0123456789", "aAbB_-", "héllo wörld", "日本語テキスト", "a🙂b", "aab",
            "ACGT"]
TEXTS = ["", "a", "key", "Ключ", "日本", "🙂x", "tab\tnl\n", "\x00nul", "long" * 20]


class Generator:
    """Seeded values and spaces of every kind."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.rng = np.random.default_rng(seed)

    def pick(self, options):
        return options[self.r.randrange(len(options))]

    def text(self):
        if self.r.random() < 0.03:
            return "\ud800"  # no UTF-8 form
        return self.pick(TEXTS) + str(self.r.randrange(1000))

    # ------------------------------------------------------------ values

    def scalar(self):
        r = self.r
        return self.pick([
            lambda: r.random() < 0.5,
            lambda: r.randint(-2 ** 31, 2 ** 31 - 1),
            lambda: r.choice([2 ** 31, -2 ** 31 - 1, 2 ** 70]),
            lambda: r.choice([0.0, -0.0, 1.5e-310, 1e308, float("inf"), float("nan"),
                              r.uniform(-1e6, 1e6)]),
            lambda: np.int32(r.randint(-2 ** 31, 2 ** 31 - 1)),
            lambda: np.int64(r.randint(I64.min, I64.max)),
            lambda: np.float64(r.choice([r.random(), float("nan"), -0.0])),
            self.text,
            lambda: bytes(r.randrange(256) for _ in range(r.randrange(6))),
            lambda: None,
            lambda: self.pick([np.float32(1.5), np.bool_(True), np.uint8(3), np.int16(-2),
                               1 + 2j, {1, 2}, bytearray(b"ab")]),
        ])()

    def shape(self):
        return tuple(self.r.choice([0, 1, 2, 3, 5]) for _ in range(self.r.randrange(4)))

    def array(self):
        dtype = np.dtype(self.pick(ARRAY_DTYPES))
        shape = self.shape()
        count = int(np.prod(shape))
        if dtype.kind == "T":
            arr = np.array([self.text().replace("\ud800", "") for _ in range(count)], dtype=dtype)
        elif dtype.hasobject:
            arr = np.array([self.scalar() for _ in range(count)] + [None], dtype=dtype)[:count]
        elif dtype.kind == "b":
            arr = self.rng.integers(0, 2, count).astype(bool)
        elif dtype.kind == "U":
            points = self.rng.integers(0, 0xD800, count * (dtype.itemsize // 4), dtype=np.uint32)
            arr = points.astype(dtype.byteorder.replace("|", "=") + "u4").view(dtype)
        else:
            arr = np.frombuffer(self.rng.bytes(count * dtype.itemsize), dtype=dtype).copy()
        arr = arr.reshape(shape)
        layout = self.r.randrange(5)
        if layout == 1 and arr.ndim > 1:
            arr = np.asfortranarray(arr)
        elif layout == 2 and arr.ndim > 0:
            arr = arr[::-1]
        elif layout == 3 and arr.ndim > 0 and count:
            arr = np.broadcast_to(arr[:1], arr.shape)  # zero strides
        return arr

    def list_(self):
        r = self.r
        n = r.randrange(5)
        return self.pick([
            lambda: [r.randint(-2 ** 40, 2 ** 40) for _ in range(n)],
            lambda: [r.choice([2 ** 63, 2 ** 64, -1]) for _ in range(n + 1)],
            lambda: [r.random() for _ in range(n)],
            lambda: [r.random() < 0.5 for _ in range(n)],
            lambda: [self.text().replace("\ud800", "") for _ in range(n)],
            lambda: [[r.random() for _ in range(3)] for _ in range(n)],
            lambda: [[1, 2], [3]],
            lambda: [1, "a", None],
            lambda: [],
        ])()

    def value(self, depth=0):
        if depth > 2:
            return self.scalar()
        return self.pick([self.scalar, self.scalar, self.array, self.list_,
                          lambda: self.tuple_(depth), lambda: self.dict_(depth)])()

    def tuple_(self, depth=0):
        items = tuple(self.value(depth + 1) for _ in range(self.r.randrange(4)))
        return Pair(*items[:2]) if len(items) == 2 and self.r.random() < 0.3 else items

    def key(self):
        roll = self.r.random()
        if roll < 0.8:
            return self.text()
        if roll < 0.9:
            return self.text().encode("utf-8", "surrogatepass")
        return self.pick([7, (1, 2), 2.5])

    def dict_(self, depth=0):
        out = {}
        for _ in range(self.r.randrange(5)):
            out[self.key()] = self.value(depth + 1)
        return OrderedDict(out) if self.r.random() < 0.2 else out

    def graph_instance(self):
        graph = self.graph()
        sample = sample_of(graph, self.r.randrange(100))
        nodes, edges, links = sample
        n = len(nodes)
        return self.pick([
            lambda: sample,
            lambda: S.GraphInstance(nodes, np.zeros(1), np.array([[0, n]])),  # out of range
            lambda: S.GraphInstance(nodes, np.zeros(1), np.array([[-1, 0]])),
            lambda: S.GraphInstance(nodes, np.zeros(2), np.array([[0, 1]])),  # one link, two edges
            lambda: S.GraphInstance(nodes, np.zeros(1), np.array([0, 1])),
            lambda: S.GraphInstance(nodes, np.zeros(1), np.array([[0.0, 0.0]])),
            lambda: S.GraphInstance(self.text(), None, None),
            lambda: S.GraphInstance(nodes, edges, None),
            lambda: S.GraphInstance(list(nodes.tolist()), None, None),
        ])()

    def env_spec(self):
        r = self.r
        if r.random() < 0.5:
            return gym.spec(self.pick(["CartPole-v1", "MountainCar-v0", "Pendulum-v1",
                                       "FrozenLake-v1", "Blackjack-v1"]))
        return gym.envs.registration.EnvSpec(
            id="Made%d-v0" % r.randrange(100), entry_point="made.module:Env",
            reward_threshold=self.pick([None, r.random()]), max_episode_steps=r.randrange(1000),
            kwargs=self.dict_(1))

    # ------------------------------------------------------------ spaces

    def box(self):
        r, dtype = self.r, np.dtype(self.pick(BOX_DTYPES))
        shape = self.shape()
        if dtype.kind == "f":
            far = [np.inf, 1e308, 7e4, 3.5e38]
            low = np.array([-self.pick(far) if r.random() < 0.3 else r.uniform(-9, 0)
                            for _ in range(int(np.prod(shape)))]).reshape(shape)
            high = np.array([self.pick(far) if r.random() < 0.3 else r.uniform(0, 9)
                             for _ in range(int(np.prod(shape)))]).reshape(shape)
            return S.Box(low, high, shape, dtype)
        if dtype.kind == "b":
            return S.Box(0, 1, shape, dtype)
        info = np.iinfo(dtype)
        low = self.pick([-np.inf, int(info.min), int(info.min) // 2, 0])
        high = self.pick([np.inf, int(info.max) - 2, int(info.max) // 2, 1])
        return S.Box(low, high, shape, dtype)

    def discrete(self):
        n = self.pick([1, 2, 7, 10 ** 6, 2 ** 31 - 1, 2 ** 40])
        return S.Discrete(n, start=self.r.randint(-10 ** 9, 10 ** 9))

    def multi_binary(self):
        return S.MultiBinary(self.pick([self.r.randrange(1, 9), (2, 3), (1,), (4, 1, 2)]))

    def multi_discrete(self):
        dtype = np.dtype(self.pick(MD_DTYPES))
        top = min(int(np.iinfo(dtype).max), 2 ** 40)
        shape = self.pick([(3,), (2, 2), (1,), (2, 1, 2)])
        nvec = np.array([self.r.randint(1, top) for _ in range(int(np.prod(shape)))])
        start = None
        if self.r.random() < 0.5 and dtype.kind == "i":
            start = np.array([self.r.randint(int(np.iinfo(dtype).min) // 2, 0)
                              for _ in range(nvec.size)]).reshape(shape)
        return S.MultiDiscrete(nvec.reshape(shape), dtype=dtype, start=start)

    def text_space(self):
        high = self.r.randrange(1, 12)
        return S.Text(high, min_length=self.r.randrange(high + 1), charset=self.pick(CHARSETS))

    def tuple_space(self, depth=0):
        return S.Tuple([self.space(depth + 1) for _ in range(self.r.randrange(4))])

    def dict_space(self, depth=0):
        keys = [self.key() for _ in range(self.r.randrange(4))]
        spaces = OrderedDict((key, self.space(depth + 1)) for key in keys)
        return S.Dict(spaces if self.r.random() < 0.5 else dict(spaces))

    def sequence(self, depth=0):
        if self.r.random() < 0.5:
            stackable = self.pick([self.box, self.discrete, self.multi_binary, self.multi_discrete])
            return S.Sequence(stackable(), stack=True)
        return S.Sequence(self.space(depth + 1))

    def graph(self):
        node = self.pick([self.box, lambda: S.Discrete(self.r.randrange(1, 5))])()
        edge = self.pick([lambda: None, lambda: S.Discrete(3),
                          lambda: S.Box(-1, 1, (2,), np.float32)])()
        if isinstance(node, S.Box) and node.dtype.kind == "b":
            node = S.Box(0, 1, (2,), np.float64)
        return S.Graph(node, edge)

    def space(self, depth=0):
        makers = [self.box, self.discrete, self.multi_binary, self.multi_discrete,
                  self.text_space, self.graph]
        if depth < 2:
            makers += [lambda: self.tuple_space(depth), lambda: self.dict_space(depth),
                       lambda: self.sequence(depth)]
        return self.pick(makers)()

    def case(self, i):
        maker = ["scalar", "array", "array", "list", "tuple", "dict", "graph-instance",
                 "env-spec", "space", "space", "sample", "sample"][i % 12]
        if maker == "space":
            return "space", self.space()
        if maker == "sample":
            return "value", sample_of(self.space(), self.r.randrange(1000))
        return "value", {"scalar": self.scalar, "array": self.array, "list": self.list_,
                         "tuple": self.tuple_, "dict": self.dict_,
                         "graph-instance": self.graph_instance,
                         "env-spec": self.env_spec}[maker]()


def corpus(count):
    """[(name, "space" or "value", object)]: the named cases, then `count` generated."""
    cases = named_cases()
    gen = Generator(SEED)
    for i in range(count):
        while True:  # a made space that gymnasium refuses is made again
            try:
                kind, obj = gen.case(i)
                break
            except (AssertionError, ValueError, TypeError, OverflowError):
                continue
        cases.append(("generated-%d" % i, kind, obj))
    return cases


# ---------------------------------------------------------------- the two sides

SPEC_KEYS = ("id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
             "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility",
             "kwargs")
# gymnasium 1.x's EnvSpec has neither; the writer sends 0.29's default for each.
SPEC_DEFAULTS = {"autoreset": False, "apply_api_compatibility": False}
GYMNASIUM = tuple(int(part) for part in gym.__version__.split(".")[:2])


def write(kind, obj):
    """(message class name, bytes) of what the writer makes of `obj`."""
    msg = Serializer.serialize(obj)
    if kind == "space":
        msg = Formpacker.wrap_in_space(msg)
    return type(msg).__name__, msg.SerializeToString()


def expected(value):
    """What the value codec gives back for `value`: built-in scalars for numpy's
    32/64-bit ones and for subclasses, arrays for lists, plain arrays, dicts and
    tuples, the ten keys of an environment spec."""
    if isinstance(value, gym.envs.registration.EnvSpec):
        return {key: expected(getattr(value, key, SPEC_DEFAULTS.get(key)))
                for key in SPEC_KEYS}
    if isinstance(value, S.GraphInstance):
        return S.GraphInstance(*map(expected, value))
    if isinstance(value, dict):
        return {key: expected(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(map(expected, value))
    if isinstance(value, list):
        return np.array(value)
    if isinstance(value, np.ndarray):
        return np.asarray(value)
    if isinstance(value, (np.int32, np.int64)):
        return int(value)
    for plain in (bool, int, float, str, bytes):
        if isinstance(value, plain):
            return plain(value)
    return value


def difference(got, want, where="value"):
    """Where `got` differs from `want`, or None when it is the same exactly."""
    if type(got) is not type(want):
        return f"{where}: {type(got).__name__} for {type(want).__name__}"
    if isinstance(want, dict):
        if list(got) != list(want):
            return f"{where}: keys {list(got)!r} for {list(want)!r}"
        pairs = [(got[k], want[k], f"{where}[{k!r}]") for k in want]
    elif isinstance(want, (tuple, list)):
        if len(got) != len(want):
            return f"{where}: {len(got)} items for {len(want)}"
        pairs = [(g, w, f"{where}[{i}]") for i, (g, w) in enumerate(zip(got, want))]
    elif isinstance(want, np.ndarray):
        if (got.dtype, got.shape) != (want.dtype, want.shape) or got.tobytes() != want.tobytes():
            return f"{where}: {got.dtype}{got.shape} {got!r} for {want.dtype}{want.shape} {want!r}"
        return None
    elif isinstance(want, S.Space):
        state = {k: v for k, v in vars(want).items() if k != "_np_random"}
        got_state = {k: getattr(got, k, None) for k in state}
        if GYMNASIUM >= (1, 3) and isinstance(want, S.Box) and want.shape == ():
            # gymnasium 1.3 and later keep the bounded flags of a 0-d Box as a
            # 0-d array when it is built from scalars and as a numpy bool when
            # built from 0-d arrays (as read); earlier releases give a numpy
            # bool either way. The flags' values must agree.
            for k in ("bounded_below", "bounded_above"):
                if not np.array_equal(got_state.pop(k), state.pop(k)):
                    return f"{where}[{k!r}]: {getattr(got, k)!r} for {getattr(want, k)!r}"
        return difference(got_state, state, where)
    elif isinstance(want, float):
        same = struct.pack("<d", got) == struct.pack("<d", want)
        return None if same else f"{where}: {got!r} for {want!r}"
    else:
        return None if got == want else f"{where}: {got!r} for {want!r}"
    for g, w, at in pairs:
        found = difference(g, w, at)
        if found:
            return found
    return None


def main(side, path, count):
    warnings.simplefilter("ignore")
    cases = corpus(count)
    if side == "write":
        sent = []
        for name, kind, obj in cases:
            try:
                sent.append((name,) + write(kind, obj))
            except Exception as exc:
                sent.append((name, None, (type(exc).__name__, str(exc)[:200],
                                          isinstance(exc, (TypeError, ValueError)))))
        with open(path, "wb") as f:
            pickle.dump(sent, f)
        return
    with open(path, "rb") as f:
        sent = pickle.load(f)
    assert [name for name, *_ in sent] == [name for name, *_ in cases]
    outcomes = {}
    for (name, kind, obj), (_, cls, data) in zip(cases, sent):
        if cls is None:
            exc_type, text, clear = data
            outcomes[name] = ["refused" if clear else "writer error", f"{exc_type}: {text}"]
            continue
        try:
            got = Deserializer.deserialize(getattr(proto, cls).FromString(data))
        except Exception as exc:
            outcomes[name] = ["reader refused", f"{type(exc).__name__}: {str(exc)[:200]}"]
            continue
        found = difference(got, obj if kind == "space" else expected(obj))
        outcomes[name] = ["changed", found] if found else ["exact", None]
    json.dump(outcomes, sys.stdout)


def exchange(tmp_path, count):
    """The outcome of every case: written under one hash seed, read under another."""
    path = str(tmp_path / "sent.pickle")

    def run(side, seed):
        done = subprocess.run([sys.executable, __file__, side, path, str(count)],
                              capture_output=True, text=True, timeout=300,
                              env={**os.environ, "PYTHONHASHSEED": seed})
        assert done.returncode == 0, done.stderr
        return done.stdout

    run("write", "1")
    return json.loads(run("read", "2"))


# The refusals the corpus must show, with a fragment of each text.
REFUSED = {
    "bytes-and-text-keys": "TypeError: [Serializer] Unsupported map key type: <class 'bytes'>: "
                           "the key b'k' is not text, and map keys must be text",
    "bytes-key-inside": "TypeError: [Serializer] Unsupported map key type: <class 'bytes'>: "
                        "the key b'\\x00' is not text, and map keys must be text",
    "dict-bytes-key:sample": "TypeError: [Serializer] Unsupported map key type: <class 'bytes'>: "
                             "the key b'k' is not text, and map keys must be text",
    "env-spec-bytes-keyword": "TypeError: [Serializer] Unsupported map key type: "
                              "<class 'bytes'>: the key b'size' is not text, and map keys "
                              "must be text",
    "dict-bytes-key": "TypeError: Unsupported Dict space key type: <class 'bytes'>: the key b'k' "
                      "is not text, and map keys must be text",
    "structured": "ValueError: [Serializer] Cannot serialize",
    "structured-aligned": "ValueError: [Serializer] Cannot serialize",
    "graph-links-out-of-range": "ValueError: [Serializer] GraphInstance.edge_links",
    "graph-links-flat": "ValueError: [Serializer] GraphInstance.edge_links",
    "graph-links-float": "ValueError: [Serializer] GraphInstance.edge_links",
    "graph-nodes-text": "TypeError: [Serializer] GraphInstance.nodes",
    "multi-discrete-uint64-past-int64": "ValueError: Value out of range",
    "discrete-uint8:sample": "ValueError: [Serializer] Unsupported Type: <class 'numpy.uint8'>",
    "discrete-int16-negative-start:sample":
        "ValueError: [Serializer] Unsupported Type: <class 'numpy.int16'>",
    "text-charset-of-strings":
        "ValueError: [Serializer] Cannot serialize a Text space whose charset holds 'ab'",
    "text-charset-with-an-empty-string":
        "ValueError: [Serializer] Cannot serialize a Text space whose charset holds ''",
    "masked-array": "ValueError: [Serializer] Cannot serialize a masked array",
    "masked-array-in-a-dict": "ValueError: [Serializer] Cannot serialize a masked array",
}


def test_every_case_crosses_exactly_or_is_refused_by_the_writer(tmp_path):
    outcomes = exchange(tmp_path, GENERATED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # gymnasium's, about bounds it casts
        named = [name for name, _, _ in named_cases()]
    assert len(outcomes) == len(named) + GENERATED
    failures = {name: o for name, o in outcomes.items() if o[0] not in ("exact", "refused")}
    assert failures == {}
    # The named cases that the wire carries cross, the others are refused as
    # the writer says; most generated cases cross.
    for name in named:
        outcome, text = outcomes[name]
        if name in REFUSED:
            assert outcome == "refused" and text.startswith(REFUSED[name]), name
        else:
            assert outcome == "exact", name
    exact = sum(o == "exact" for o, _ in outcomes.values())
    assert exact > 2 * (len(outcomes) - exact)



# ---------------------------------------------------------------- older writers

# The fields that older writers do not fill, message by message.
NEW_FIELDS = {"DataTypeMap": ["keys"], "SpaceDict": ["keys", "sort_keys"], "SpaceBox": ["dtype"],
              "SpaceBounds": ["raw", "bounded"], "SpaceText": ["charset_order"],
              "SpaceMultiDiscrete": ["dtype"], "SpaceDiscrete": ["dtype"]}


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
    back, msg = older(S.Box(np.array([0.1, -2]), np.array([3, 4.75]), dtype=np.float64))
    assert not msg.box.HasField("dtype") and msg.box.low.raw == b""
    assert back.dtype == np.float32 and back.low.dtype == np.float32 and back.shape == (2,)
    assert back.low.tolist() == [np.float32(0.1), -2.0] and back.high.tolist() == [3.0, 4.75]
    back, _ = older(S.Box(0, 255, (2, 2), dtype=np.uint8))
    assert back.dtype == np.float32 and back.high.tolist() == [[255.0, 255.0]] * 2


def test_older_box_message_takes_its_boundedness_from_the_float32_bounds():
    back, msg = older(S.Box(-np.inf, np.inf, (2,), np.int16))
    assert not msg.box.low.HasField("bounded") and not msg.box.high.HasField("bounded")
    assert back.bounded_below.tolist() == back.bounded_above.tolist() == [True, True]


def test_older_multi_discrete_message_reads_as_int64():
    back, msg = older(S.MultiDiscrete([[2, 3], [4, 5]], dtype=np.int8, start=[[0, 1], [-1, 2]]))
    assert not msg.multi_discrete.HasField("dtype")
    assert back.dtype == back.nvec.dtype == back.start.dtype == np.int64
    assert back == S.MultiDiscrete([[2, 3], [4, 5]], start=[[0, 1], [-1, 2]])


def test_older_discrete_message_reads_as_int64():
    # gymnasium 1.x's Discrete, as a stand-in so that every line runs it
    uint8 = SimpleNamespace(n=np.uint8(4), start=np.uint8(2), dtype=np.dtype(np.uint8),
                            _np_random=None)
    msg = Formpacker.wrap_in_space(Formpacker.serialize_space_discrete(uint8))
    assert msg.discrete.dtype == "uint8"
    back = Deserializer.deserialize(as_older_writers_send(msg))
    assert back == S.Discrete(4, start=2) and back.dtype == np.int64


def test_older_zero_dimensional_box_message_arrives_one_by_one():
    back, _ = older(S.Box(0, 1, ()))
    assert back.shape == (1, 1) and back.low.tolist() == [[0.0]]


def test_older_dict_messages_read_in_the_orders_they_always_had():
    value = {k: i for i, k in enumerate("qwertyuiop")}
    back, msg = older(value)
    assert back == value and list(back) == list(msg.map.values)
    space = S.Dict(OrderedDict([("z", S.Discrete(2)), ("a", S.Discrete(3))]))
    back, _ = older(space)
    assert list(back.spaces) == ["a", "z"]  # a Dict space built from a plain dict sorts it


def test_older_text_message_reads_with_the_sorted_charset():
    back, _ = older(S.Text(4, charset="zyx"))
    assert back.character_list == ("x", "y", "z")


def test_a_key_order_that_does_not_match_is_ignored():
    msg = Formpacker.wrap_in_space(Serializer.serialize(S.Dict(
        OrderedDict([("z", S.Discrete(2)), ("a", S.Text(3, charset="ba"))]))))
    msg.dict.keys[:] = ["z", "z"]
    back = Deserializer.deserialize(msg)
    assert list(back.spaces) == ["a", "z"] and back["a"].character_list == ("b", "a")


# ---------------------------------------------------------------- user cases


def test_graph_instance_alone_is_sent_not_dropped():
    sample = S.Graph(S.Box(0, 1, (2,)), S.Discrete(3), seed=1).sample()
    msg = Serializer.serialize(sample)
    assert isinstance(msg, proto.DataType) and msg.HasField("graph")
    assert difference(Deserializer.deserialize(msg), sample) is None


def test_a_space_of_no_known_kind_still_serializes_to_none():
    assert Serializer.serialize(S.Space()) is None


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else GENERATED)
