"""`for key, value in mapping.items()` in the space writer and reader fails as
the interpreter's own loop does, in the same order of steps."""

from types import SimpleNamespace

import gymnasium.spaces as gym_space
import pytest

from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker


class Items:
    """A mapping whose items() gives what it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


class OwnRefusal:
    def __iter__(self):
        raise TypeError("no iteration today")


class BreaksMidway:
    def __iter__(self):
        yield "key"
        raise KeyError("midway")


BAD_ITEMS = {
    "empty tuple": (),
    "list of three": [1, 2, 3],
    "None": None,
    "text of three": "abc",
    "own iter error": OwnRefusal(),
    "error while iterating": BreaksMidway(),
    "iterator of one": lambda: iter([1]),
}

CALLS = {
    "scenario-writer": lambda items: Formpacker.serialize_scenario_dict(
        SimpleNamespace(state=Items(items))),
    "dict-writer": lambda items: Formpacker.serialize_space_dict(
        SimpleNamespace(spaces=Items(items))),
    "dict-reader": lambda items: Formunpacker.deserialize_space_dict(
        SimpleNamespace(spaces=Items(items))),
}


def interpreters_failure(item):
    try:
        for key, value in [item]:
            pass
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("unpacks")


@pytest.mark.parametrize("call", CALLS.values(), ids=list(CALLS))
@pytest.mark.parametrize("make", BAD_ITEMS.values(), ids=list(BAD_ITEMS))
def test_bad_item_fails_as_the_interpreter_fails(call, make):
    fresh = make if callable(make) else lambda: make
    expected = interpreters_failure(fresh())
    with pytest.raises(Exception) as info:
        call([fresh()])
    assert (type(info.value), str(info.value)) == expected


def test_reader_handles_each_item_before_fetching_the_next(monkeypatch):
    events = []

    def unwrap(space):  # Formunpacker.unwrap_space, looked up for each value
        events.append(("unwrap", space))
        return gym_space.Discrete(2)

    def items():
        events.append("first")
        yield ("a", "msg-a")
        events.append("second")
        yield 5
        events.append("third")  # never reached
        yield ("c", "msg-c")

    monkeypatch.setattr(Formunpacker, "unwrap_space", staticmethod(unwrap))
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        Formunpacker.deserialize_space_dict(SimpleNamespace(spaces=Items(items())))
    assert events == ["first", ("unwrap", "msg-a"), "second"]


def test_writer_reads_each_pair_as_the_loop_does():
    # a two-item iterable of any kind is a key and a value
    space = SimpleNamespace(spaces=Items([["a", gym_space.Discrete(3)], iter(("b", gym_space.Discrete(4)))]))
    msg = Formpacker.serialize_space_dict(space)
    assert msg.spaces["a"].discrete.n == 3 and msg.spaces["b"].discrete.n == 4
