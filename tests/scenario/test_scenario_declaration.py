"""Scenario: declaration, sampling, comparison and the dictionary view."""

import importlib.machinery
import pickle
import uuid

import numpy as np
import pytest
from gymnasium import spaces

import korvantis.agent.scenario.scenario as scenario_module
from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario

MODULE = "korvantis.agent.scenario.scenario"
BACKWARDS = "Space declaration is backwards! Please order values from least to greatest"
MULTIPLE = "Multiple definitions for keyed entry"


@pytest.fixture
def events(record_telemetry):
    return record_telemetry(MODULE).events


class Pairs:
    """A mapping-like declaration object whose ``items`` may repeat keys."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


def test_module_and_class():
    assert scenario_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert str(Scenario) == "<class 'korvantis.agent.scenario.scenario.Scenario'>"
    assert str(type(Scenario({}))) == "<class 'korvantis.agent.scenario.scenario.Scenario'>"
    assert Scenario.__bases__ == (object,)
    assert scenario_module.telemetry.name == MODULE
    assert scenario_module.Rangecase is Rangecase
    with pytest.raises(TypeError):
        hash(Scenario({}))


# ---------------------------------------------------------------- declarations


@pytest.mark.parametrize(
    "declaration, kind, attrs",
    [
        ([0, 10], Rangecase, {"low": 0.0, "high": 10.0, "noise": 0.0}),
        ([5, 5], Rangecase, {"low": 5.0, "high": 5.0}),
        ([2, 3], Rangecase, {"low": 2.0, "high": 3.0}),
        ([0.5, True], Rangecase, {"low": 0.5, "high": 1.0}),
        ([3], Choicecase, {"options": 3}),
        ([3, 7, 9], Choicecase, {"options": 3}),
        ("text", Pincase, {"space": "text"}),
        (4, Pincase, {"space": 4}),
        (True, Pincase, {"space": True}),
        (2.5, Pincase, {"space": 2.5}),
        (np.float64(1.5), Pincase, {"space": np.float64(1.5)}),
    ],
)
def test_declaration_table(declaration, kind, attrs):
    scenario = Scenario({"k": declaration}, noise=0.5)
    entry = scenario.state["k"]
    assert type(entry) is kind
    for name, value in attrs.items():
        assert getattr(entry, name) == value
        assert type(getattr(entry, name)) is type(value)


@pytest.mark.parametrize(
    "declaration",
    [(1, 2), {"a": 1}, None, np.array([1, 2]), np.int64(3), np.float32(1.0), {1, 2}],
)
def test_other_declarations_are_left_out(declaration):
    scenario = Scenario({"k": declaration, "kept": 1})
    assert list(scenario.state) == ["kept"]
    assert scenario.sample() == {"kept": 1}


def test_entry_objects_are_stored_as_they_are():
    entries = {"r": Rangecase(0, 1, 0.3), "c": Choicecase(2), "p": Pincase([1])}
    scenario = Scenario(entries)
    for key, entry in entries.items():
        assert scenario.state[key] is entry
    assert scenario.state["r"].noise == 0.3


def test_state_keeps_declaration_order_and_attributes():
    scenario = Scenario({"b": 1, "a": [0, 1], "c": [2]}, noise=0.25, reward_threshold=7.5)
    assert list(scenario.state) == ["b", "a", "c"]
    assert isinstance(scenario.id, uuid.UUID) and scenario.id.version == 4
    assert scenario.noise == 0.25 and scenario.reward_threshold == 7.5
    assert list(scenario.__dict__) == ["id", "state", "noise", "reward_threshold"]


def test_defaults():
    scenario = Scenario({})
    assert scenario.state == {}
    assert scenario.noise == 0.0 and type(scenario.noise) is float
    assert scenario.reward_threshold == 1 and type(scenario.reward_threshold) is int
    assert scenario.get_reward_threshold() == 1
    assert Scenario({}, reward_threshold=3.5).get_reward_threshold() == 3.5


def test_any_object_with_items_declares():
    scenario = Scenario(Pairs(("x", [1, 2]), ("y", "z")))
    assert type(scenario.state["x"]) is Rangecase
    assert scenario.state["y"].space == "z"


@pytest.mark.parametrize(
    "declarations, exc, message",
    [
        ({"k": [10, 0]}, Exception, BACKWARDS),
        ({"ok": 1, "k": [1.5, -2]}, Exception, BACKWARDS),
        (Pairs(("k", 1), ("k", 2)), Exception, MULTIPLE),
        (Pairs(("k", [10, 0]), ("k", 1)), Exception, BACKWARDS),
        (Pairs(("k", 1), ("k", [10, 0])), Exception, MULTIPLE),
        ({"k": []}, IndexError, None),
        ({"k": [True]}, TypeError, "Argument 'options' has incorrect type (expected int, got bool)"),
        ({"k": [3.0, 1, 2]}, TypeError, "Argument 'options' has incorrect type (expected int, got float)"),
        ({"k": ["a", "b"]}, TypeError, None),  # compared fine, no float conversion
        ({"k": [1, "b"]}, TypeError, None),  # cannot be compared
    ],
)
def test_declaration_errors(events, declarations, exc, message):
    with pytest.raises(exc) as info:
        Scenario(declarations)
    if exc is Exception:
        assert type(info.value) is Exception
    if message is not None:
        assert str(info.value) == message
    assert events == []


def test_failed_redeclaration_leaves_state_unchanged():
    scenario = Scenario({"a": 1})
    before = scenario.state
    with pytest.raises(Exception, match="backwards"):
        scenario.construct_gym_space({"b": 2, "c": [3, 1]})
    assert scenario.state is before
    scenario.construct_gym_space({"d": [1]})
    assert list(scenario.state) == ["d"]


def test_none_declaration_fails_after_id_and_state(events):
    scenario = Scenario.__new__(Scenario)
    with pytest.raises(AttributeError):
        scenario.__init__(None)
    assert isinstance(scenario.id, uuid.UUID)
    assert scenario.state == {}
    assert not hasattr(scenario, "noise") and not hasattr(scenario, "reward_threshold")
    assert events == []


def test_unhashable_key_fails_with_type_error():
    with pytest.raises(TypeError):
        Scenario(Pairs(([1], 1),))


def test_scenario_created_event(events):
    declarations = {"x": [0, 1]}
    scenario = Scenario(declarations)
    assert len(events) == 1
    name, properties = events[0]
    assert name == "scenario_created"
    assert list(properties) == ["id", "input_dict"]
    assert properties["id"] is scenario.id
    assert properties["input_dict"] is declarations


def test_telemetry_failure_reaches_caller(monkeypatch):
    class Broken:
        def track(self, event, properties):
            raise RuntimeError("telemetry down")

    monkeypatch.setattr(scenario_module, "telemetry", Broken())
    with pytest.raises(RuntimeError, match="telemetry down"):
        Scenario({})


def test_subclass_hooks_are_called_as_methods():
    class Custom(Scenario):
        def construct_gym_space(self, input_dict):
            self.state = {"fixed": Pincase(input_dict["v"])}

        def sample_sub_space(self, key):
            return ("custom", key)

    scenario = Custom({"v": 9})
    assert scenario.state["fixed"].space == 9
    assert scenario.sample() == {"fixed": ("custom", "fixed")}


def test_pickle_keeps_attributes():
    scenario = Scenario({"r": [0, 1], "c": [3], "p": "x"}, noise=0.2, reward_threshold=4)
    copy = pickle.loads(pickle.dumps(scenario))
    assert type(copy) is Scenario
    assert copy.id == scenario.id
    assert (copy.noise, copy.reward_threshold) == (0.2, 4)
    assert copy == scenario and scenario == copy


# ---------------------------------------------------------------- sampling


def test_constants_and_choices_sample():
    scenario = Scenario({"t": "text", "i": 4, "b": True, "f": 2.5, "c": [3]})
    for _ in range(20):
        sample = scenario.sample()
        assert list(sample) == ["t", "i", "b", "f", "c"]
        assert sample["t"] == "text" and sample["i"] == 4 and sample["b"] is True
        assert sample["f"] == 2.5 and sample["c"] in (0, 1, 2)


def test_constant_sample_is_the_stored_object():
    value = {"nested": 1}
    scenario = Scenario({"p": Pincase(value)})
    assert scenario.sample()["p"] is value


def test_ranges_stay_in_bounds_without_scenario_noise():
    np.random.seed(3)
    scenario = Scenario({"r": [0, 10]})
    for _ in range(200):
        value = scenario.sample()["r"]
        assert value.dtype == np.float32 and value.shape == (1,)
        assert 0.0 <= value[0] <= 10.0


def test_scenario_noise_is_not_clipped():
    np.random.seed(0)
    scenario = Scenario({"r": [0, 10]}, noise=50.0)
    assert scenario.state["r"].noise == 0.0  # not passed on to the entry
    values = [scenario.sample()["r"][0] for _ in range(20)]
    assert any(v < 0.0 or v > 10.0 for v in values)


def test_range_sample_takes_two_global_draws():
    np.random.seed(42)
    Scenario({"r": [2, 3]}).sample_sub_space("r")
    after = np.random.normal()
    np.random.seed(42)
    np.random.normal()
    np.random.normal()
    assert np.random.normal() == after


def test_constants_and_choices_take_no_global_draw():
    np.random.seed(5)
    Scenario({"c": [3], "p": 1}).sample()
    after = np.random.normal()
    np.random.seed(5)
    assert np.random.normal() == after


def test_scenario_draw_comes_before_the_entry_draw():
    # The space over [5, 5] always draws 5, so only the jitters move the value.
    np.random.seed(11)
    first, second = np.random.normal(), np.random.normal()

    np.random.seed(11)
    only_scenario = Scenario({"r": Rangecase(5, 5, noise=0.0)}, noise=1.0).sample()["r"]
    assert only_scenario[0] == pytest.approx(5.0 + first, rel=1e-6)

    np.random.seed(11)
    only_entry = Scenario({"r": Rangecase(5, 5, noise=1.0)}, noise=0.0).sample()["r"]
    assert only_entry[0] == pytest.approx(5.0 + second, rel=1e-6)


def test_range_draw_arguments(monkeypatch):
    calls = []

    def normal(*args):
        calls.append(args)
        return 0.0

    monkeypatch.setattr(np.random, "normal", normal)
    Scenario({"r": Rangecase(0, 1, noise=0.7)}, noise=0.3).sample()
    assert calls == [(0, 0.3), (0, 0.7)]
    assert all(type(call[0]) is int for call in calls)


def test_negative_noise_fails_when_a_range_is_sampled():
    scenario = Scenario({"r": [0, 1], "p": 1}, noise=-1.0)
    assert scenario.sample_sub_space("p") == 1
    with pytest.raises(ValueError):
        scenario.sample()


def test_sample_sub_space_missing_key_and_other_objects():
    scenario = Scenario({"p": 1})
    with pytest.raises(KeyError):
        scenario.sample_sub_space("missing")
    marker = object()
    scenario.state["odd"] = marker
    scenario.state["none"] = None
    assert scenario.sample_sub_space("odd") is marker
    assert scenario.sample() == {"p": 1, "odd": marker, "none": None}


def test_empty_scenario_samples_empty_dict():
    assert Scenario({}).sample() == {}


def test_items_prints_one_sample_and_returns_another(capsys):
    class Counting(Scenario):
        calls = 0

        def sample(self):
            Counting.calls += 1
            return {"k": Counting.calls, "other": "v"}

    result = Counting({}).items()
    assert capsys.readouterr().out == "k 1\nother v\n"
    assert result == {"k": 2, "other": "v"}


def test_items_prints_each_key(capsys):
    returned = Scenario({"a": "x", "b": 3}).items()
    assert capsys.readouterr().out == "a x\nb 3\n"
    assert returned == {"a": "x", "b": 3}


# ---------------------------------------------------------------- comparison


class Stateless:
    pass


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Scenario({"x": 1}), Scenario({"x": 1, "y": 2}), True),
        (Scenario({"x": 1, "y": 2}), Scenario({"x": 1}), False),
        (Scenario({"x": 1}), Scenario({"x": 2}), False),
        (Scenario({"r": [0, 1], "c": [3]}), Scenario({"c": [3], "r": [0, 1]}), True),
        (Scenario({"r": [0, 1]}), Scenario({"r": [0, 2]}), False),
        (Scenario({"c": [3]}), Scenario({"c": [4]}), False),
        (Scenario({}), Stateless(), True),
        (Scenario({}), None, True),
    ],
)
def test_comparison(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_comparison_ignores_id_noise_and_threshold():
    a = Scenario({"r": Rangecase(0, 1, 0.1), "p": "x"}, noise=0.1, reward_threshold=1)
    b = Scenario({"r": Rangecase(0, 1, 0.9), "p": "x"}, noise=0.9, reward_threshold=50)
    assert a.id != b.id
    assert a == b and b == a


@pytest.mark.parametrize("other", [Stateless(), None])
def test_comparison_with_entries_needs_other_state(other):
    with pytest.raises(AttributeError):
        Scenario({"x": 1}) == other


def test_comparison_of_different_kinds_under_one_key():
    with pytest.raises(AttributeError):
        Scenario({"k": [0, 1]}) == Scenario({"k": [3]})
    # A constant on the left compares with anything that has a space.
    assert (Scenario({"k": 1}) == Scenario({"k": [0, 1]})) is False


def test_comparison_uses_inequality_of_entries():
    entry = Pincase(float("nan"))
    # The same entry on both sides still compares unequal: nan != nan.
    assert (Scenario({"k": entry}) == Scenario({"k": entry})) is False


# ---------------------------------------------------------------- dictionary view


def test_to_json_gives_each_entry_dictionary_form():
    scenario = Scenario({"r": [0, 1], "c": [3], "p": "x", "f": 2.5})
    view = scenario.to_json()
    assert type(view) is dict
    assert view == {
        "r": {"low": 0.0, "high": 1.0, "noise": 0.0, "shape": 1},
        "c": {"options": 3},
        "p": {"constant": "x"},
        "f": {"constant": 2.5},
    }
    assert list(view) == ["r", "c", "p", "f"]
    assert view is not scenario.to_json()


def test_to_json_of_empty_and_unknown_entries():
    assert Scenario({}).to_json() == {}
    scenario = Scenario({"p": 1})
    scenario.state["unknown"] = None
    assert scenario.to_json() == {"p": {"constant": 1}, "unknown": None}


# ---------------------------------------------------------------- process_value


@pytest.mark.parametrize(
    "value, low, high",
    [([1, 3], 1.0, 3.0), ([2], 2.0, 2.0), ([4, 5, 6], 4.0, 4.0), (4, 4.0, 4.0), (2.5, 2.5, 2.5)],
)
def test_process_value_boxes(value, low, high):
    box = Scenario.process_value(value)
    assert isinstance(box, spaces.Box)
    assert box.shape == (1,) and box.dtype == np.float32
    assert (box.low[0], box.high[0]) == (low, high)


def test_process_value_other_rules():
    assert Scenario.process_value("txt") == "txt"
    for value in [(1, 2), None, {"a": 1}, np.int64(1)]:
        assert Scenario.process_value(value) is None
    with pytest.raises(Exception) as info:
        Scenario.process_value([3, 1])
    assert type(info.value) is Exception and str(info.value) == BACKWARDS
    with pytest.raises(IndexError):
        Scenario.process_value([])
