"""Scenario entries: Rangecase, Choicecase and Pincase."""

import importlib
import importlib.machinery
import pickle
import types

import numpy as np
import pytest
from gymnasium import spaces

from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase


@pytest.mark.parametrize(
    "module, name",
    [
        ("korvantis.agent.scenario.rangecase", "Rangecase"),
        ("korvantis.agent.scenario.choicecase", "Choicecase"),
        ("korvantis.agent.scenario.pincase", "Pincase"),
    ],
)
def test_entry_classes_are_plain_classes_of_extension_modules(module, name):
    mod = importlib.import_module(module)
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    cls = getattr(mod, name)
    assert str(cls) == f"<class '{module}.{name}'>"
    assert cls.__bases__ == (object,)
    # The codecs route on type texts: an entry must not pass for a scenario
    # or a gymnasium space.
    assert "Scenario" not in str(cls)
    assert "gymnasium.spaces" not in str(cls)


@pytest.mark.parametrize("entry", [Rangecase(0, 1), Choicecase(2), Pincase("x")])
def test_entries_are_unhashable_and_pickle_by_attributes(entry):
    with pytest.raises(TypeError):
        hash(entry)
    copy = pickle.loads(pickle.dumps(entry))
    assert type(copy) is type(entry)
    assert copy == entry
    assert copy.__dict__.keys() == entry.__dict__.keys()


# ---------------------------------------------------------------- Rangecase


@pytest.mark.parametrize(
    "low, high, expected",
    [
        (0, 1, (0.0, 1.0)),
        (True, 2, (1.0, 2.0)),
        (np.float32(0.5), np.int64(3), (0.5, 3.0)),
        (-1.5, 2.25, (-1.5, 2.25)),
    ],
)
def test_rangecase_converts_bounds_to_floats(low, high, expected):
    entry = Rangecase(low, high)
    assert (entry.low, entry.high) == expected
    assert type(entry.low) is float and type(entry.high) is float
    assert entry.noise == 0.0
    assert isinstance(entry.space, spaces.Box)
    assert entry.space.shape == (1,)
    assert entry.space.dtype == np.float32
    assert entry.space.low[0] == np.float32(expected[0])
    assert entry.space.high[0] == np.float32(expected[1])


@pytest.mark.parametrize("low, high", [("a", 1), (0, "1"), (None, 1), (0, None), ([0], 1)])
def test_rangecase_rejects_bounds_without_float_conversion(low, high):
    with pytest.raises(TypeError):
        Rangecase(low, high)


def test_rangecase_failed_construction_stores_nothing():
    entry = Rangecase(0, 1)
    with pytest.raises(TypeError):
        entry.__init__(5, "x")
    assert (entry.low, entry.high) == (0.0, 1.0)
    assert entry.space.high[0] == 1.0


def test_rangecase_keeps_noise_unchanged_and_keywords_work():
    entry = Rangecase(high=4, low=2, noise=3)
    assert entry.noise == 3 and type(entry.noise) is int
    assert entry.to_dict() == {"low": 2.0, "high": 4.0, "noise": 3, "shape": 1}


def test_rangecase_dictionary_form():
    form = Rangecase(0, 1).to_dict()
    assert form == {"low": 0.0, "high": 1.0, "noise": 0.0, "shape": 1}
    assert list(form) == ["low", "high", "noise", "shape"]
    assert type(form["low"]) is float and type(form["shape"]) is int


def test_rangecase_from_dict_ignores_its_argument_and_rebuilds_the_box():
    entry = Rangecase(0, 1)
    old_space = entry.space
    assert entry.from_dict({"low": 7, "high": 9}) is None
    assert (entry.low, entry.high) == (0.0, 1.0)
    assert entry.space is not old_space
    assert isinstance(entry.space, spaces.Box)
    assert (entry.space.low[0], entry.space.high[0]) == (0.0, 1.0)
    entry.from_dict(None)  # not even read


def test_rangecase_samples_stay_in_bounds_without_noise():
    np.random.seed(1)
    entry = Rangecase(2, 3)
    for _ in range(200):
        value = entry.sample()
        assert isinstance(value, np.ndarray)
        assert value.dtype == np.float32 and value.shape == (1,)
        assert 2.0 <= value[0] <= 3.0


def test_rangecase_sample_uses_one_global_draw_even_without_noise():
    np.random.seed(123)
    Rangecase(2, 3).sample()
    after = np.random.normal()
    np.random.seed(123)
    np.random.normal()
    assert np.random.normal() == after


def test_rangecase_sample_is_space_draw_plus_jitter_and_not_clipped():
    np.random.seed(7)
    entry = Rangecase(5, 5, noise=2.0)  # the space always draws 5
    value = entry.sample()
    np.random.seed(7)
    expected = 5.0 + np.random.normal(0, 2.0)
    assert value[0] == pytest.approx(expected, rel=1e-6)

    np.random.seed(0)
    wide = Rangecase(2, 3, noise=5.0)
    samples = [wide.sample()[0] for _ in range(50)]
    assert any(s < 2.0 or s > 3.0 for s in samples)


def test_rangecase_negative_noise_fails_when_sampled():
    entry = Rangecase(0, 1, noise=-1.0)
    with pytest.raises(ValueError):
        entry.sample()


def test_rangecase_draws_jitter_with_int_mean_and_stored_noise(monkeypatch):
    calls = []

    def normal(*args):
        calls.append(args)
        return 0.0

    monkeypatch.setattr(np.random, "normal", normal)
    Rangecase(0, 1, noise=0.25).sample()
    assert calls == [(0, 0.25)]
    assert type(calls[0][0]) is int


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Rangecase(0, 1, 0.1), Rangecase(0, 1, 0.9), True),  # noise is not compared
        (Rangecase(0, 1), Rangecase(0.5, 1), False),
        (Rangecase(0, 1), Rangecase(0, 2), False),
        (Rangecase(0, 1), types.SimpleNamespace(low=1.0), False),  # high not read
        (Rangecase(0, 1), types.SimpleNamespace(low=0.0, high=1.0), True),
    ],
)
def test_rangecase_compares_low_then_high(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("other", [Choicecase(3), Pincase(1), None, 1.0])
def test_rangecase_comparison_with_other_kinds_fails(other):
    with pytest.raises(AttributeError):
        Rangecase(0, 1) == other


# ---------------------------------------------------------------- Choicecase


class MyInt(int):
    pass


@pytest.mark.parametrize(
    "options, got",
    [
        (True, "bool"),
        (3.0, "float"),
        (None, "NoneType"),
        (np.int64(3), "numpy.int64"),
        (np.int32(3), "numpy.int32"),
        (MyInt(3), "MyInt"),
        ("3", "str"),
    ],
)
def test_choicecase_requires_exactly_an_int(options, got):
    message = f"Argument 'options' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError) as info:
        Choicecase(options)
    assert str(info.value) == message
    # The test comes before anything is stored.
    entry = Choicecase(2)
    with pytest.raises(TypeError):
        entry.__init__(options)
    assert entry.options == 2 and entry.space.n == 2


def test_choicecase_builds_discrete_and_samples_in_range():
    entry = Choicecase(options=3)
    assert entry.options == 3
    assert isinstance(entry.space, spaces.Discrete)
    assert entry.space.n == 3 and entry.space.start == 0
    assert {int(entry.sample()) for _ in range(100)} == {0, 1, 2}


def test_choicecase_stores_options_before_discrete_rejects_zero(gymnasium_version):
    entry = Choicecase(2)
    # gymnasium up to 1.3 refuses Discrete(0) with an assert, 1.4 with ValueError.
    with pytest.raises(ValueError if gymnasium_version >= (1, 4) else AssertionError):
        entry.__init__(0)
    assert entry.options == 0


def test_choicecase_dictionary_forms():
    entry = Choicecase(3)
    assert entry.to_dict() == {"options": 3}
    old_space = entry.space
    assert entry.from_dict({"options": 5}) is None
    assert entry.options == 5 and entry.space.n == 5
    assert entry.space is not old_space
    # from_dict takes the value unconverted
    entry.from_dict({"options": np.int64(2)})
    assert type(entry.options) is np.int64 and entry.space.n == 2
    with pytest.raises(KeyError):
        entry.from_dict({})


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Choicecase(3), Choicecase(3), True),
        (Choicecase(3), Choicecase(4), False),
        (Choicecase(3), types.SimpleNamespace(options=4), False),  # space not read
        (Choicecase(3), types.SimpleNamespace(options=3, space=spaces.Discrete(4)), False),
    ],
)
def test_choicecase_compares_options_then_size(left, right, equal):
    # The size comparison gives numpy's bool, as comparing two sizes does.
    assert bool(left == right) is equal
    assert (left != right) is (not equal)


def test_choicecase_comparison_with_other_kinds_fails():
    with pytest.raises(AttributeError):
        Choicecase(3) == Rangecase(0, 1)


# ---------------------------------------------------------------- Pincase


def test_pincase_keeps_and_samples_the_very_object():
    value = [1, 2]
    entry = Pincase(value)
    assert entry.space is value
    assert entry.sample() is value
    assert Pincase(text=None).sample() is None


def test_pincase_dictionary_forms_use_different_keys():
    entry = Pincase(5)
    assert entry.to_dict() == {"constant": 5}
    with pytest.raises(KeyError):
        entry.from_dict(entry.to_dict())
    assert entry.from_dict({"value": 7}) is None
    assert entry.space == 7


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Pincase("a"), Pincase("a"), True),
        (Pincase(1), Pincase(2), False),
        (Pincase(1), Rangecase(0, 1), False),
        (Pincase(3), Choicecase(3), False),
    ],
)
def test_pincase_compares_its_constant(left, right, equal):
    assert (left == right) is equal


def test_pincase_comparison_with_none_fails():
    with pytest.raises(AttributeError):
        Pincase(1) == None  # noqa: E711
