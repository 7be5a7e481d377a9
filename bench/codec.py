"""Codec benchmarks: each case against its floor, measured in the same run.

A case is a name, the system function (the codec call under test) and a floor
function (the same work written directly against the protobuf and numpy APIs
in plain Python, knowing the value's exact shape). The script prints the best
time of each and their ratio; ratios are what we track, absolute times vary
between machines.

To add a section, build a list of ``Case`` objects and hand it to
``run_section``; ``best_time`` is the shared timing helper.

The scaling section is the honest floor of the codec's main use: a value
through ``Serializer.serialize``, the wire bytes (``SerializeToString`` /
``FromString``) and ``Deserializer.deserialize``, against the most direct
protobuf code for the same value, which knows its dtype and shape (or its keys
and member) up front and makes the same protobuf calls. One row per size, from
16 B to 64 MiB, and for dicts.

    python bench/codec.py [--quick]   # --quick: fewer repetitions
"""

import sys
import timeit
from typing import Callable, List, NamedTuple

import numpy as np

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

# The goal for every case: system time at most this multiple of the floor.
GOAL = 1.2


class Case(NamedTuple):
    name: str
    system: Callable[[], object]
    floor: Callable[[], object]


REPEAT = 7  # repeats per measure (best counts); --quick lowers it


def best_time(fn: Callable[[], object], repeat: int = 0, min_total: float = 0.2) -> float:
    """Best time of one call in seconds, timeit-style.

    The loop count is raised until one repeat takes at least ``min_total``
    seconds; of ``repeat`` repeats the fastest counts (the others measure
    interference).
    """
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(number, int(number * min_total / 0.2))
    return min(timer.repeat(repeat=repeat or REPEAT, number=number)) / number


def fmt_time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:>9.2f}ms"
    return f"{seconds * 1e6:>9.2f}us"


def run_section(title: str, cases: List[Case], rounds: int = 3) -> List[float]:
    print(f"== {title}")
    print(f"{'case':<34} {'system':>11} {'floor':>11} {'ratio':>7}")
    ratios = []
    for case in cases:
        case.system()  # warm caches and lazy imports on both sides
        case.floor()
        # Interleave the two so that drift of the machine hits both alike.
        sys_t, floor_t = [], []
        for _ in range(rounds):
            sys_t.append(best_time(case.system))
            floor_t.append(best_time(case.floor))
        s, f = min(sys_t), min(floor_t)
        ratio = s / f
        ratios.append(ratio)
        mark = "" if ratio <= GOAL else f"  (above the {GOAL}x goal)"
        print(f"{case.name:<34} {fmt_time(s)} {fmt_time(f)} {ratio:>6.2f}x{mark}", flush=True)
    return ratios


# ---------------------------------------------------------------- value codec

DataType = proto.DataType


def small_observation():
    return {
        "position": np.array([0.1, 0.2, 0.3], dtype=np.float32),
        "velocity": np.array([1.0, -1.0, 0.5], dtype=np.float32),
        "time": 12.5,
        "extra": (3, "go", None),
    }


def frame():
    rng = np.random.default_rng(0)
    return rng.integers(0, 256, size=(84, 84, 3), dtype=np.uint8)


def value_round_trip(value):
    def system():
        return Valueunpacker.deserialize(Valuepacker.serialize(value))

    return system


def floor_observation(obs):
    """The observation's message written and read directly.

    Members are filled in place (measured faster than building each level with
    keyword arguments, which copies every nested message into its parent).
    """

    def floor():
        m = DataType()
        vals = m.map.values
        pos = obs["position"]
        a = vals["position"].array
        a.values = pos.tobytes()
        a.shape.extend(pos.shape)
        a.dtype = str(pos.dtype)
        vel = obs["velocity"]
        a = vals["velocity"].array
        a.values = vel.tobytes()
        a.shape.extend(vel.shape)
        a.dtype = str(vel.dtype)
        vals["time"].float = obs["time"]
        i, s, _ = obs["extra"]
        tv = vals["extra"].tuple.values
        tv.add().int32 = i
        tv.add().string = s
        tv.add().none.SetInParent()

        vals = m.map.values
        a = vals["position"].array
        position = np.frombuffer(a.values, dtype=a.dtype).reshape(tuple(a.shape))
        a = vals["velocity"].array
        velocity = np.frombuffer(a.values, dtype=a.dtype).reshape(tuple(a.shape))
        tv = vals["extra"].tuple.values
        return {
            "position": position,
            "velocity": velocity,
            "time": vals["time"].float,
            "extra": (tv[0].int32, tv[1].string, None),
        }

    return floor


def floor_frame(img):
    def floor():
        m = DataType()
        a = m.array
        a.values = img.tobytes()
        a.shape.extend(img.shape)
        a.dtype = str(img.dtype)

        a = m.array
        return np.frombuffer(a.values, dtype=a.dtype).reshape(tuple(a.shape))

    return floor


def scalars():
    """One value of each exact type that the writer tests by type."""
    return (True, 7, np.int32(3), np.int64(9), np.float64(0.5), 2.5, "go", b"xy", None)


def value_write(value):
    def system():
        return Valuepacker.serialize(value)

    return system


def floor_scalars(values):
    def floor():
        m = DataType()
        tv = m.tuple.values
        b, i, i32, i64, f64, f, s, by, _ = values
        tv.add().bool = b
        tv.add().int32 = i
        tv.add().int32 = i32
        tv.add().int64 = i64
        tv.add().double = f64
        tv.add().float = f
        tv.add().string = s
        tv.add().bytes = by
        tv.add().none.SetInParent()
        return m

    return floor


def value_cases() -> List[Case]:
    obs = small_observation()
    img = frame()
    values = scalars()
    return [
        Case("observation dict (write+read)", value_round_trip(obs), floor_observation(obs)),
        Case("84x84x3 uint8 frame (write+read)", value_round_trip(img), floor_frame(img)),
        Case("9 exact-type scalars (write)", value_write(values), floor_scalars(values)),
    ]


# ---------------------------------------------------------------- space codec
# Serializer.serialize + Deserializer.deserialize of a Dict observation space
# with five children, against the same message written and read directly with
# the protobuf API (filled in place) and the same gymnasium spaces constructed.


def observation_space():
    import gymnasium.spaces as gym_space

    return gym_space.Dict({
        "position": gym_space.Box(-1.0, 1.0, (3,), dtype=np.float32),
        "gear": gym_space.Discrete(5, start=1),
        "contacts": gym_space.MultiBinary(4),
        "modes": gym_space.MultiDiscrete([3, 4, 2]),
        "image": gym_space.Box(0.0, 1.0, (2, 4), dtype=np.float32),
    })


def space_round_trip(space):
    from korvantis.utils.deserializer import Deserializer
    from korvantis.utils.serializer import Serializer

    def system():
        return Deserializer.deserialize(Serializer.serialize(space))

    return system


def floor_space(space):
    import gymnasium.spaces as gym_space

    Box, Discrete, MultiBinary, MultiDiscrete, Dict = (
        gym_space.Box, gym_space.Discrete, gym_space.MultiBinary, gym_space.MultiDiscrete,
        gym_space.Dict)
    children = space.spaces

    def write_box(target, box):
        target.low.values.extend(box.low.astype(np.float32).ravel().tolist())
        target.high.values.extend(box.high.astype(np.float32).ravel().tolist())
        target.shape.extend(box.shape)

    def read_box(b):
        shape = tuple(b.shape)
        low = np.array(b.low.values, dtype=np.float32).reshape(shape)
        high = np.array(b.high.values, dtype=np.float32).reshape(shape)
        return Box(low, high, shape)

    def floor():
        m = proto.SpaceDict()
        s = m.spaces
        write_box(s["position"].box, children["position"])
        d = s["gear"].discrete
        gear = children["gear"]
        d.n = int(gear.n)
        d.start = int(gear.start)
        mb = s["contacts"].multi_binary
        contacts = children["contacts"]
        mb.size.extend(contacts.shape)
        mb.n = contacts.n
        md = s["modes"].multi_discrete
        modes = children["modes"]
        md.nvec.extend(modes.nvec.ravel().tolist())
        md.shape.extend(modes.nvec.shape)
        md.start.extend(modes.start.ravel().tolist())
        write_box(s["image"].box, children["image"])

        s = m.spaces
        d = s["gear"].discrete
        md = s["modes"].multi_discrete
        shape = tuple(md.shape)
        return Dict({
            "position": read_box(s["position"].box),
            "gear": Discrete(d.n, start=d.start),
            "contacts": MultiBinary(s["contacts"].multi_binary.n),
            "modes": MultiDiscrete(np.array(md.nvec).reshape(shape),
                                   start=np.array(md.start).reshape(shape)),
            "image": read_box(s["image"].box),
        })

    return floor


def space_cases() -> List[Case]:
    space = observation_space()
    return [Case("Dict of 5 spaces (write+read)", space_round_trip(space), floor_space(space))]


def check_space_floors():
    space = observation_space()
    got, want = floor_space(space)(), space_round_trip(space)()
    assert got == want == space


def check_floors():
    """The floors must produce what the codec produces, or they measure nothing."""
    obs = small_observation()
    got = floor_observation(obs)()
    want = value_round_trip(obs)()
    assert got.keys() == want.keys() and got["extra"] == want["extra"]
    assert got["time"] == want["time"]
    for key in ("position", "velocity"):
        assert np.array_equal(got[key], want[key]) and got[key].dtype == want[key].dtype
    img = frame()
    assert np.array_equal(floor_frame(img)(), value_round_trip(img)())
    values = scalars()
    assert floor_scalars(values)() == value_write(values)()


# ---------------------------------------------------------------- scaling: through the wire bytes
# Serializer.serialize -> SerializeToString -> FromString -> Deserializer.deserialize,
# against the same value written and read by code that knows its dtype and shape
# (an array) or its keys and member (a dict) up front.

KiB, MiB = 1 << 10, 1 << 20
# Whether maps travel with their key order (older builds send the map alone).
KEY_ORDER = "keys" in proto.DataTypeMap.DESCRIPTOR.fields_by_name


def sized_arrays():
    """(name, array) from 16 B to 64 MiB."""
    rng = np.random.default_rng(1)

    def block(nbytes, dtype=np.float32):
        n = nbytes // np.dtype(dtype).itemsize
        return rng.random(n).astype(dtype) if dtype != np.uint8 else \
            rng.integers(0, 256, n, dtype=np.uint8)

    return [
        ("16 B float32[4]", block(16)),
        ("1 KiB float32[256]", block(KiB)),
        ("64 KiB float32", block(64 * KiB)),
        ("84x84x3 uint8 (21 KiB)", frame()),
        ("1 MiB float32", block(MiB)),
        ("16 MiB uint8", block(16 * MiB, np.uint8)),
        ("64 MiB uint8", block(64 * MiB, np.uint8)),
    ]


def wire_round_trip(value):
    serialize, deserialize = Serializer.serialize, Deserializer.deserialize
    from_string = DataType.FromString

    def system():
        return deserialize(from_string(serialize(value).SerializeToString()))

    return system


def floor_wire_array(arr):
    shape, dtype, text = arr.shape, arr.dtype, str(arr.dtype)
    frombuffer, from_string = np.frombuffer, DataType.FromString

    def write():
        m = DataType()
        a = m.array
        a.values = arr.tobytes()
        a.shape.extend(shape)
        a.dtype = text
        return m

    def read(m):
        return frombuffer(m.array.values, dtype=dtype).reshape(shape)

    # One expression, as the system's: the messages live exactly as long as
    # there (when a 16 MiB block is freed decides whether the allocator hands
    # the next one out without fresh pages).
    def floor():
        return read(from_string(write().SerializeToString()))

    return floor


def flat_dict(n=100):
    return {f"key{i:03d}": i * 0.5 for i in range(n)}


def nested_dict(outer=10, inner=10):
    return {f"group{i}": {f"key{j}": j * 0.25 for j in range(inner)} for i in range(outer)}


def floor_wire_flat_dict(d):
    from_string = DataType.FromString
    keys = list(d)

    def floor():
        m = DataType()
        mp = m.map
        vals = mp.values
        for k, v in d.items():
            vals[k].float = v
        if KEY_ORDER:  # the same message: the map's order travels beside it
            mp.keys.extend(keys)
        vals = from_string(m.SerializeToString()).map.values
        return {k: vals[k].float for k in keys}

    return floor


def floor_wire_nested_dict(d):
    from_string = DataType.FromString
    keys = [(k, list(inner)) for k, inner in d.items()]

    def floor():
        m = DataType()
        mp = m.map
        vals = mp.values
        for k, inner in d.items():
            inner_map = vals[k].map
            iv = inner_map.values
            for k2, v in inner.items():
                iv[k2].float = v
            if KEY_ORDER:
                inner_map.keys.extend(inner)
        if KEY_ORDER:
            mp.keys.extend(d)
        vals = from_string(m.SerializeToString()).map.values
        out = {}
        for k, inner_keys in keys:
            iv = vals[k].map.values
            out[k] = {k2: iv[k2].float for k2 in inner_keys}
        return out

    return floor


def scaling_cases() -> List[Case]:
    cases = [Case(name, wire_round_trip(arr), floor_wire_array(arr))
             for name, arr in sized_arrays()]
    d, nd = flat_dict(), nested_dict()
    cases.append(Case("dict, 100 float values", wire_round_trip(d), floor_wire_flat_dict(d)))
    cases.append(Case("dict of 10 dicts of 10 floats", wire_round_trip(nd),
                      floor_wire_nested_dict(nd)))
    return cases


def check_scaling_floors(cases):
    """Each floor gives the value the system gives."""
    for case in cases:
        got, want = case.floor(), case.system()
        if isinstance(want, np.ndarray):
            assert got.dtype == want.dtype and np.array_equal(got, want), case.name
        else:
            assert got == want, case.name


def main():
    global REPEAT
    if "--quick" in sys.argv[1:]:
        REPEAT = 3
    cases = scaling_cases()
    check_scaling_floors(cases)
    ratios = run_section("scaling: Serializer.serialize + wire bytes + Deserializer.deserialize "
                         "vs direct protobuf (dtype and shape known)", cases)
    check_floors()
    ratios += run_section("value codec: Valuepacker.serialize + Valueunpacker.deserialize",
                          value_cases())
    check_space_floors()
    ratios += run_section("space codec: Serializer.serialize + Deserializer.deserialize",
                          space_cases())
    print(f"worst ratio {max(ratios):.2f}x (goal <= {GOAL}x)")


if __name__ == "__main__":
    main()
