"""Scenarios through the space writer and back: Formpacker, Serializer, from_proto."""

import importlib

import numpy as np
import pytest

from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario
from korvantis.proto.korvantis.v1 import main_pb2 as proto


def _writer(name):
    try:
        return importlib.import_module(f"korvantis.utils.{name}")
    except ImportError as exc:
        pytest.skip(
            f"the space writer korvantis.utils.{name} is not in this build yet ({exc})",
            allow_module_level=True,
        )


Formpacker = _writer("formpacker").Formpacker
Serializer = _writer("serializer").Serializer


def round_trip(scenario, holder=proto.SetScenarioRequest):
    message = Serializer.serialize(scenario)
    assert isinstance(message, proto.Scenario)
    return Scenario.from_proto(holder(scenario=message))


def test_serialize_scenario_dict_with_real_entries():
    scenario = Scenario({"r": Rangecase(0, 1), "c": Choicecase(3), "p": Pincase("x")})
    message = Formpacker.serialize_scenario_dict(scenario)
    assert isinstance(message, proto.Scenario)
    assert set(message.spaces) == {"r", "c", "p"}
    r, c, p = (message.spaces[k] for k in ("r", "c", "p"))
    assert r.WhichOneof("kind") == "box"
    assert list(r.box.low.values) == [0.0] and list(r.box.high.values) == [1.0]
    assert c.WhichOneof("kind") == "discrete"
    assert (c.discrete.n, c.discrete.start) == (3, 0)
    assert p.WhichOneof("kind") == "constant"
    assert p.constant.constant.WhichOneof("value") == "string"
    assert p.constant.constant.string == "x"


def test_serialize_empty_scenario():
    message = Formpacker.serialize_scenario_dict(Scenario({}))
    assert isinstance(message, proto.Scenario) and len(message.spaces) == 0


def test_serializer_routes_scenarios_to_the_space_writer():
    scenario = Scenario({"r": [0, 1]})
    assert Serializer.serialize(scenario) == Formpacker.serialize_scenario_dict(scenario)


@pytest.mark.parametrize("entry", [Rangecase(0, 1), Choicecase(3), Pincase("x")])
def test_entry_alone_is_not_a_space(entry):
    with pytest.raises(ValueError) as info:
        Serializer.serialize(entry)
    assert str(info.value) == "[Serializer] Unsupported Type: " + str(type(entry))


@pytest.mark.parametrize("holder", [proto.SetScenarioRequest, proto.GetScenarioResponse])
def test_full_round_trip(holder):
    original = Scenario({"speed": [0.1, 2.5], "lane": [3], "weather": "rain"})
    back = round_trip(original, holder)
    assert back == original and original == back
    assert set(back.state) == {"speed", "lane", "weather"}
    speed = back.state["speed"]
    assert type(speed) is Rangecase and (speed.low, speed.high) == (0.1, 2.5)
    assert type(back.state["lane"]) is Choicecase and back.state["lane"].options == 3
    assert type(back.state["weather"]) is Pincase and back.state["weather"].space == "rain"


@pytest.mark.parametrize("value", ["", "text", 0, 4, -7, 2.5, 1e-7, True, False])
def test_round_trip_of_constants(value):
    original = Scenario({"k": value})
    back = round_trip(original)
    assert back == original
    assert type(back.state["k"].space) is type(value)


@pytest.mark.parametrize("bounds", [[0, 1], [-3, -3], [0.1, 0.3], [-1e6, 2.75], [True, 2]])
def test_round_trip_of_ranges(bounds):
    original = Scenario({"r": bounds})
    assert round_trip(original) == original


def test_round_trip_loses_what_is_not_written():
    original = Scenario(
        {"r": Rangecase(0, 1, noise=0.5), "p": 1}, noise=0.3, reward_threshold=9
    )
    back = round_trip(original)
    assert back == original
    assert back.id != original.id
    assert (back.noise, back.reward_threshold) == (0.0, 1)
    assert back.state["r"].noise == 0.0


def test_round_trip_loses_precision_beyond_float32():
    original = Scenario({"r": [1 / 3, 1]})
    back = round_trip(original)
    # JSON carries the shortest text of the float32 value
    assert back.state["r"].low == float(str(np.float32(1 / 3))) == 0.33333334
    assert back != original


def test_empty_scenario_does_not_come_back():
    with pytest.raises(KeyError):
        round_trip(Scenario({}))
