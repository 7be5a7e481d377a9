"""Reading a scenario back from the JSON rendering of its protobuf message."""

import json

import pytest
from google.protobuf.json_format import MessageToJson

from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario
from korvantis.proto.korvantis.v1 import main_pb2 as proto

MODULE = "korvantis.agent.scenario.scenario"


def holder(kind=proto.SetScenarioRequest, **spaces):
    """A holder message whose scenario maps each key to a filled Space."""
    message = kind()
    for key, fill in spaces.items():
        fill(message.scenario.spaces[key])
    return message


def box(low, high):
    def fill(space):
        space.box.low.values.append(low)
        space.box.high.values.append(high)
        space.box.shape.append(1)
        space.box.seed = 0

    return fill


def discrete(n, start=0):
    def fill(space):
        space.discrete.n = n
        space.discrete.start = start

    return fill


def constant(member, value):
    def fill(space):
        setattr(space.constant.constant, member, value)

    return fill


def test_reads_back_each_kind(record_telemetry):
    events = record_telemetry(MODULE).events
    for kind in (proto.SetScenarioRequest, proto.GetScenarioResponse):
        message = holder(kind, r=box(0, 1), c=discrete(4, start=2), p=constant("string", "txt"))
        scenario = Scenario.from_proto(message)
        assert type(scenario) is Scenario
        assert set(scenario.state) == {"r", "c", "p"}
        r, c, p = (scenario.state[k] for k in ("r", "c", "p"))
        assert type(r) is Rangecase and (r.low, r.high, r.noise) == (0.0, 1.0, 0.0)
        assert type(c) is Choicecase and c.options == 4 and type(c.options) is int
        assert c.space.start == 0  # start is not carried
        assert type(p) is Pincase and p.space == "txt"
        assert scenario.noise == 0.0 and scenario.reward_threshold == 1
    assert [e[0] for e in events] == ["scenario_created", "scenario_created"]
    assert all(e[1]["input_dict"] == {} for e in events)


def test_read_back_has_a_new_id():
    message = holder(p=constant("int32", 3))
    assert Scenario.from_proto(message).id != Scenario.from_proto(message).id


@pytest.mark.parametrize(
    "member, value, expected",
    [
        ("string", "text", "text"),
        ("string", "", ""),
        ("int32", 7, 7),
        ("int32", 0, 0),
        ("float", 2.5, 2.5),
        ("double", 0.25, 0.25),
        ("bool", True, True),
        ("bool", False, False),
        ("int64", 5, "5"),  # 64-bit integers are rendered as JSON text
    ],
)
def test_constant_members(member, value, expected):
    scenario = Scenario.from_proto(holder(p=constant(member, value)))
    entry = scenario.state["p"]
    assert type(entry) is Pincase
    assert entry.space == expected and type(entry.space) is type(expected)


def test_bounds_come_back_as_float32_values():
    scenario = Scenario.from_proto(holder(r=box(0.1, 1e10)))
    r = scenario.state["r"]
    assert r.low == 0.1  # shortest float32 text
    assert r.high == 1e10


def test_only_the_first_bound_is_read():
    message = proto.SetScenarioRequest()
    b = message.scenario.spaces["r"].box
    b.low.values.extend([1, -5])
    b.high.values.extend([2, 9])
    r = Scenario.from_proto(message).state["r"]
    assert (r.low, r.high) == (1.0, 2.0)


def test_empty_scenario_fails_with_key_error(record_telemetry):
    events = record_telemetry(MODULE).events
    with pytest.raises(KeyError):
        Scenario.from_proto(proto.SetScenarioRequest())
    with pytest.raises(KeyError):
        Scenario.from_proto(proto.GetScenarioResponse(scenario=proto.Scenario()))
    assert len(events) == 2  # sent before the text was read


def test_bare_scenario_message_fails_with_key_error():
    bare = proto.Scenario()
    discrete(3)(bare.spaces["c"])
    with pytest.raises(KeyError):
        Scenario.from_proto(bare)


@pytest.mark.parametrize(
    "fill",
    [
        lambda s: s.tuple.SetInParent(),
        lambda s: s.multi_discrete.nvec.extend([2, 3]),
        lambda s: s.text.SetInParent(),
        lambda s: None,  # a Space with no kind set
        lambda s: s.constant.constant.SetInParent(),  # a constant with no member
        lambda s: s.constant.SetInParent(),  # a constant with no DataType
    ],
)
def test_unknown_kinds_read_back_as_none(fill):
    scenario = Scenario.from_proto(holder(x=fill, p=constant("int32", 1)))
    assert scenario.state["x"] is None
    assert scenario.sample() == {"x": None, "p": 1}
    assert scenario.sample_sub_space("x") is None


def test_read_back_order_follows_the_text():
    text = json.dumps(
        {"scenario": {"spaces": {"z": {"discrete": {"n": 2}}, "a": {"constant": {"constant": {"int32": 1}}}}}}
    )
    assert list(Scenario.from_json(text).state) == ["z", "a"]


def test_from_json_is_reached_through_the_class_name():
    class Sub(Scenario):
        pass

    text = json.dumps({"scenario": {"spaces": {"c": {"discrete": {"n": 2}}}}})
    assert type(Sub.from_json(text)) is Scenario


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"box": {"low": {"values": [1]}, "high": {"values": [2]}}}, Rangecase(1, 2)),
        ({"discrete": {"n": 3}}, Choicecase(3)),
        ({"constant": {"constant": {"string": "s"}}}, Pincase("s")),
        ({"constant": {"constant": {"none": {}}}}, Pincase({})),
        # box first, then constant, then discrete
        ({"discrete": {"n": 3}, "box": {"low": {"values": [0]}, "high": {"values": [1]}}}, Rangecase(0, 1)),
        ({"discrete": {"n": 3}, "constant": {"constant": {"int32": 4}}}, Pincase(4)),
        ({"constant": {"constant": {}}}, None),
        ({"constant": {}}, None),
        ({"tuple": {}}, None),
        ({}, None),
    ],
)
def test_from_dict_rules(value, expected):
    entry = Scenario.from_dict(value)
    if expected is None:
        assert entry is None
    else:
        assert type(entry) is type(expected) and entry == expected
        if type(entry) is Rangecase:
            assert entry.noise == 0.0


@pytest.mark.parametrize(
    "value, exc",
    [
        ({"box": {"low": {}, "high": {"values": [1]}}}, KeyError),
        ({"box": {}}, KeyError),
        ({"box": {"low": {"values": []}, "high": {"values": [1]}}}, IndexError),
        ({"box": {"low": {"values": ["-Infinity"]}, "high": {"values": [1]}}}, TypeError),
        ({"discrete": {"n": "5"}}, TypeError),
        ({"discrete": {}}, KeyError),
        ({"constant": []}, AttributeError),
    ],
)
def test_from_dict_errors(value, exc):
    with pytest.raises(exc):
        Scenario.from_dict(value)


def test_infinite_bound_in_message_fails_with_type_error():
    with pytest.raises(TypeError):
        Scenario.from_proto(holder(r=box(float("-inf"), 1)))


@pytest.mark.parametrize(
    "text, exc",
    [
        ("not json", json.JSONDecodeError),
        ("{}", KeyError),
        ('{"scenario": {}}', KeyError),
        ('{"scenario": []}', TypeError),
        ('{"scenario": {"spaces": []}}', AttributeError),
        ('{"scenario": {"spaces": {"k": 1}}}', AttributeError),
        ('{"scenario": {"spaces": {"k": {"box": []}}}}', TypeError),
        ('{"scenario": {"spaces": {"k": {"constant": {"constant": []}}}}}', AttributeError),
        ("[" * 100000 + "]" * 100000, RecursionError),
    ],
)
def test_malformed_text_raises(record_telemetry, text, exc):
    events = record_telemetry(MODULE).events
    with pytest.raises(exc):
        Scenario.from_json(text)
    assert [e[0] for e in events] == ["scenario_created"]


def test_round_trip_of_a_hand_built_message():
    message = holder(r=box(0.5, 2), c=discrete(3), p=constant("string", "x"))
    scenario = Scenario.from_json(MessageToJson(message))
    assert scenario == Scenario({"r": [0.5, 2], "c": [3], "p": "x"})
