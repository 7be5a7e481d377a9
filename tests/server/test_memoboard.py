"""The transition record `State`."""

import inspect

import pytest

from korvantis.grpc.server import memoboard
from korvantis.grpc.server.memoboard import State

FIELDS = ["state", "action", "reward", "action_next", "state_next"]


def fields(record):
    return {name: getattr(record, name) for name in FIELDS}


def test_module_binds_only_state():
    assert [k for k in vars(memoboard) if not k.startswith("__")] == ["State"]
    assert str(State) == "<class 'korvantis.grpc.server.memoboard.State'>"


def test_constructor_signature():
    sig = inspect.signature(State)
    assert list(sig.parameters) == FIELDS
    assert all(p.default is None for p in sig.parameters.values())


def test_empty_record():
    assert fields(State()) == dict.fromkeys(FIELDS)


def test_positional_construction_order():
    assert fields(State(1, 2, 3, 4, 5)) == dict(zip(FIELDS, [1, 2, 3, 4, 5]))


def test_keyword_construction_as_the_servicer_does_at_reset():
    record = State(state="o0", action=None, reward=None)
    assert fields(record) == {"state": "o0", "action": None, "reward": None,
                              "action_next": None, "state_next": None}
    assert vars(record) == fields(record)  # the attributes live in the instance dict


def test_update_shifts_the_transition():
    record = State(state="o0", action=None, reward=None)
    assert record.update("o1", "a1", "r1") is None
    assert fields(record) == {"state": None, "action": None, "reward": "r1",
                              "action_next": "a1", "state_next": "o1"}
    record.update("o2", "a2", "r2")
    assert fields(record) == {"state": "o1", "action": "a1", "reward": "r2",
                              "action_next": "a2", "state_next": "o2"}


def test_update_by_keyword():
    record = State()
    record.update(reward=1.5, action=0, state="o")
    assert (record.state_next, record.action_next, record.reward) == ("o", 0, 1.5)


def test_update_keeps_references():
    observation = [1, 2]
    record = State()
    record.update(observation, "a", 0.0)
    observation.append(3)
    assert record.state_next is observation
    assert record.state_next == [1, 2, 3]


@pytest.mark.parametrize("args", [("o", "a"), ("o", "a", 1.0, "extra")])
def test_update_with_wrong_argument_count_changes_nothing(args):
    record = State(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        record.update(*args)
    assert fields(record) == dict(zip(FIELDS, [1, 2, 3, 4, 5]))


def test_subclass_sees_plain_attributes():
    class Tagged(State):
        pass

    record = Tagged(state=7)
    record.update(8, 9, 10)
    assert fields(record) == {"state": None, "action": None, "reward": 10,
                              "action_next": 9, "state_next": 8}
