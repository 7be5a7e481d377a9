"""Scenario and entry statements not pinned elsewhere: bounds compared as
given, the id from uuid4, the read-back through Scenario's own from_dict and
the shapes of the space constructions."""

import json
import uuid

import numpy as np
import pytest

import korvantis.agent.scenario.choicecase as choicecase_module
import korvantis.agent.scenario.rangecase as rangecase_module
import korvantis.agent.scenario.scenario as scenario_module
from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario

MODULE = "korvantis.agent.scenario.scenario"
BACKWARDS = "Space declaration is backwards! Please order values from least to greatest"


@pytest.fixture
def events(record_telemetry):
    return record_telemetry(MODULE).events


@pytest.mark.parametrize("declaration, backwards", [
    ([True, 0], True),      # True > 0 before any float conversion
    (["b", "a"], True),     # texts compare; the order test comes first
    ([2, 1.5], True),
    ([1, True], False),     # equal as given: accepted
    ([np.float64(1.0), 1], False),
])
def test_two_items_are_compared_as_given(events, declaration, backwards):
    if backwards:
        with pytest.raises(Exception) as info:
            Scenario({"k": declaration})
        assert type(info.value) is Exception and str(info.value) == BACKWARDS
        assert events == []
    else:
        entry = Scenario({"k": declaration}).state["k"]
        assert type(entry) is Rangecase and entry.low == entry.high == 1.0


def test_id_is_the_object_uuid4_returns(events, monkeypatch):
    made = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(uuid, "uuid4", lambda: made)
    scenario = Scenario({})
    assert scenario.id is made
    assert events[0][1]["id"] is made


def test_read_back_uses_scenario_from_dict_even_from_a_subclass(events):
    class Sub(Scenario):
        @staticmethod
        def from_dict(value):
            raise AssertionError("the subclass's from_dict is not used")

    text = json.dumps({"scenario": {"spaces": {"c": {"discrete": {"n": 2}}}}})
    back = Sub.from_json(text)
    assert type(back) is Scenario and back.state["c"] == Choicecase(2)


def test_read_back_event_carries_a_new_empty_declaration(events):
    text = json.dumps({"scenario": {"spaces": {"p": {"constant": {"constant": {"string": "s"}}}}}})
    back = Scenario.from_json(text)
    [(name, properties)] = events
    assert name == "scenario_created" and properties["id"] is back.id
    assert properties["input_dict"] == {} and type(properties["input_dict"]) is dict


class RecordingSpaces:
    """Stands in for gymnasium's `spaces`: keeps the Box constructions."""

    def __init__(self):
        self.calls = []

    def Box(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("box", args, kwargs)


@pytest.mark.parametrize("value, args", [
    ([1, 3], (1, 3, (1,))),
    ([2], (2, 2, (1,))),
    ([4, 5, 6], (4, 4, (1,))),
    (2.5, (2.5, 2.5, (1,))),
    (7, (7, 7, (1,))),
])
def test_process_value_builds_box_from_positional_arguments(monkeypatch, value, args):
    fake = RecordingSpaces()
    monkeypatch.setattr(scenario_module, "spaces", fake)
    Scenario.process_value(value)
    assert fake.calls == [(args, {})]  # the library's default dtype


def test_rangecase_box_has_scalar_float_bounds_float32_and_no_shape(monkeypatch):
    fake = RecordingSpaces()
    monkeypatch.setattr(rangecase_module, "spaces", fake)
    entry = Rangecase(1, True)
    [(args, kwargs)] = fake.calls
    assert args == (1.0, 1.0) and all(type(a) is float for a in args)
    assert kwargs == {"dtype": np.float32}
    entry.from_dict({"low": 5})
    assert fake.calls[1] == ((1.0, 1.0), {"dtype": np.float32})


def test_choicecase_builds_discrete_from_the_stored_options(monkeypatch):
    calls = []
    monkeypatch.setattr(choicecase_module, "Discrete", lambda *a, **k: calls.append((a, k)))
    Choicecase(4).from_dict({"options": "any value"})
    assert calls == [((4,), {}), (("any value",), {})]


def test_entries_are_held_by_reference_across_scenarios(events):
    shared = Choicecase(3)
    a, b = Scenario({"c": shared}), Scenario({"c": shared})
    shared.from_dict({"options": 5})
    assert a.state["c"] is b.state["c"] is shared
    assert a.sample()["c"] in range(5)
    assert a == Scenario({"c": [5]})


def test_scenario_created_is_tracked_with_two_positional_arguments(monkeypatch):
    calls = []

    class Recorder:
        def track(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(scenario_module, "telemetry", Recorder())
    declarations = {"p": 1}
    scenario = Scenario(declarations)
    [(args, kwargs)] = calls
    assert kwargs == {} and args == ("scenario_created", {"id": scenario.id,
                                                          "input_dict": declarations})


def test_items_prints_key_and_value_as_two_arguments(events, monkeypatch):
    import builtins

    printed = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: printed.append((a, k)))
    assert Scenario({"a": "x", "b": 3}).items() == {"a": "x", "b": 3}
    assert printed == [(("a", "x"), {}), (("b", 3), {})]
