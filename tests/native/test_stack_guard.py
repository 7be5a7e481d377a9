"""Recursion through the native codecs stops on the thread's real stack.

Whatever the interpreter's recursion limit, a deep value, a deep space or a
replaced class operation that calls the original again ends in RecursionError
long before the C stack overflows: on the main thread and on threads with
small stacks. Each setting runs in a child process, so that a regression
crashes the child and not the test run.
"""

import subprocess
import sys
import textwrap

import pytest

# The tail of each child script: its run() on the main thread (argument 0)
# or on a thread with a stack of the given size.
ON_STACK = textwrap.dedent(
    """
    size = int(sys.argv[1])
    if size:
        threading.stack_size(size)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    """
)

CHILD = textwrap.dedent(
    """
    import sys, threading
    sys.setrecursionlimit(10**6)
    import gymnasium.spaces as gym_space
    from korvantis.proto.korvantis.v1 import main_pb2 as proto
    from korvantis.utils import valuepacker, valueunpacker, formpacker, formunpacker, deserializer
    from korvantis.utils.serializer import Serializer
    from korvantis.utils.deserializer import Deserializer

    DEPTH = 100_000

    def deep_tuple():
        value = 1
        for _ in range(DEPTH):
            value = (value,)
        return value

    def deep_value_message():
        root = proto.DataType()
        cur = root
        for _ in range(DEPTH):
            cur = cur.tuple.values.add()
        cur.int32 = 1
        return root

    def deep_space():
        space = gym_space.Discrete(2)
        for _ in range(20_000):
            space = gym_space.Tuple([space])
        return space

    def deep_space_message():
        root = proto.Space()
        cur = root
        for _ in range(DEPTH):
            cur = cur.tuple.spaces.add()
        cur.discrete.n = 2
        return root

    def replaced(module, cls, name):
        # A subclass whose operation calls the original, bound where the
        # codec looks the class up at call time.
        base = getattr(module, cls)
        original = getattr(base, name)
        sub = type(cls, (base,), {name: staticmethod(lambda x: original(x))})
        setattr(module, cls, sub)
        return sub

    def mutual():
        # A reader that hands its input back to the entry point, forever.
        back = type("F", (), {"deserialize": staticmethod(Deserializer.deserialize)})
        deserializer.Formunpacker = back
        Deserializer.deserialize(proto.Space())

    cases = [
        ("value writer", lambda: Serializer.serialize(deep_tuple())),
        ("value reader", lambda: Deserializer.deserialize(deep_value_message())),
        ("space writer", lambda: Serializer.serialize(deep_space())),
        ("space reader", lambda: Deserializer.deserialize(deep_space_message())),
        ("replaced value writer", lambda: replaced(
            valuepacker, "Valuepacker", "serialize").serialize(deep_tuple())),
        ("replaced value reader", lambda: replaced(
            valueunpacker, "Valueunpacker", "deserialize").deserialize(deep_value_message())),
        ("replaced space writer", lambda: (replaced(formpacker, "Formpacker", "serialize"),
                                           Serializer.serialize(deep_space()))),
        ("replaced space reader", lambda: (replaced(formunpacker, "Formunpacker", "deserialize"),
                                           Deserializer.deserialize(deep_space_message()))),
        ("mutual recursion", mutual),
    ]

    def run():
        for name, case in cases:
            try:
                case()
                print(name, "returned")
            except RecursionError:
                print(name, "RecursionError")
            except Exception as e:
                print(name, type(e).__name__, e)
            sys.stdout.flush()
        # Still usable afterwards.
        print("after", Deserializer.deserialize(Serializer.serialize((1, {"a": 2}))))
    """
) + ON_STACK

NAMES = [
    "value writer", "value reader", "space writer", "space reader", "replaced value writer",
    "replaced value reader", "replaced space writer", "replaced space reader", "mutual recursion",
]


@pytest.mark.parametrize("stack_size", [0, 1 << 20, 2 << 20], ids=["main", "1MiB", "2MiB"])
def test_deep_recursion_raises_recursion_error(stack_size):
    done = subprocess.run([sys.executable, "-c", CHILD, str(stack_size)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [f"{n} RecursionError" for n in NAMES] + [
        "after (1, {'a': 2})"]


def test_moderate_nesting_through_a_replaced_writer_round_trips(monkeypatch):
    # The message layer's append refuses (as a SystemError) a DataType nested
    # deeper than its parse limit; results of a replaced operation are copied.
    from korvantis.utils import valuepacker
    from korvantis.utils.valueunpacker import Valueunpacker

    original = valuepacker.Valuepacker.serialize
    sub = type("Valuepacker", (valuepacker.Valuepacker,),
               {"serialize": staticmethod(lambda x: original(x))})
    monkeypatch.setattr(valuepacker, "Valuepacker", sub)
    value = "leaf"
    for i in range(300):
        value = (value, i) if i % 3 else ({"k": value},)
    assert Valueunpacker.deserialize(sub.serialize(value)) == value
    # what the replaced operation returns is still checked by the message layer
    monkeypatch.setattr(sub, "serialize", staticmethod(lambda x: 42))
    with pytest.raises(TypeError):
        original((1,))


ENCODABLE = textwrap.dedent(
    """
    import sys, threading
    sys.setrecursionlimit(10**6)
    import gymnasium.spaces as gym_space
    from korvantis.utils.serializer import Serializer

    WRAP = {
        "tuple": lambda v: (v,),
        "dict": lambda v: {"k": v},
        "Tuple space": lambda s: gym_space.Tuple([s]),
        "Dict space": lambda s: gym_space.Dict({"k": s}),
    }

    def nested(kind, depth):
        value = gym_space.Discrete(2) if "space" in kind else 1
        for _ in range(depth):
            value = WRAP[kind](value)
        return value

    def deepest(kind, size):
        # The deepest message the writer builds on this thread. The search
        # stays within 4 levels per KiB of stack, far past where the writers
        # stop: the interpreter itself may not free a deeper nest of dicts
        # on a small stack (3.13.0 crashes so).
        lo, hi, best = 0, 4 * (size or 8 << 20) // 1024, None
        while lo < hi:
            mid = (lo + hi + 1) // 2
            try:
                msg = Serializer.serialize(nested(kind, mid))
            except RecursionError:
                hi = mid - 1
            else:
                lo, best = mid, msg
        return lo, best

    def run():
        for kind in WRAP:
            depth, msg = deepest(kind, size)
            print(kind, depth, len(msg.SerializeToString()) > depth, flush=True)
    """
) + ON_STACK


@pytest.mark.parametrize("stack_size", [0, 512 << 10, 2 << 20], ids=["main", "512KiB", "2MiB"])
def test_the_deepest_message_a_writer_builds_can_be_serialized(stack_size):
    """The message layer serializes by recursion as deep as the message: the
    writers stop early enough to leave the thread room for it."""
    done = subprocess.run([sys.executable, "-c", ENCODABLE, str(stack_size)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert [line.split()[-1] for line in lines] == ["True"] * 4, lines
    assert all(int(line.split()[-2]) >= 50 for line in lines), lines  # what the wire can carry
