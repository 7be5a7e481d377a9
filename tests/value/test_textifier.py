"""Textifier: the JSON encoder's fallback for numpy values and protobuf messages."""

import json

import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.textifier import Textifier


def dumps(value):
    return json.dumps(value, cls=Textifier)


def unexpected_line(value):
    t = str(type(value))
    return f"Unexpected {t}: Object of type {t} is not JSON serializable\n"


def test_is_a_json_encoder_with_only_default_of_its_own():
    assert Textifier.__bases__ == (json.JSONEncoder,)
    assert str(Textifier) == "<class 'korvantis.utils.textifier.Textifier'>"
    own = set(vars(Textifier)) - {"__module__", "__doc__", "__qualname__", "__dict__",
                                  "__weakref__"}
    assert own == {"default"}
    enc = Textifier(sort_keys=True, indent=2)  # built and configured as the base class
    assert enc.encode({"b": np.int8(1), "a": 2}) == '{\n  "a": 2,\n  "b": 1\n}'


@pytest.mark.parametrize(
    "value, text",
    [
        (np.int64(2**40), "1099511627776"),
        (np.uint8(255), "255"),
        (np.int8(-3), "-3"),
        (np.uint64(2**64 - 1), str(2**64 - 1)),
        (np.float32(0.1), "0.10000000149011612"),
        (np.float16(0.5), "0.5"),
        (np.float64(0.1), "0.1"),  # a float subclass: encoded without default
        (np.arange(6).reshape(2, 3), "[[0, 1, 2], [3, 4, 5]]"),
        (np.array(5), "5"),
        (np.array([0.5], dtype=np.float32), "[0.5]"),
        (np.zeros((0, 2)), "[]"),
    ],
    ids=lambda v: repr(v)[:30],
)
def test_numpy_values(value, text, capsys):
    assert dumps(value) == text
    assert capsys.readouterr().out == ""


def test_protobuf_message_is_one_json_string_of_its_json_text(capsys):
    msg = proto.StateResponse(s_next=proto.DataType(int32=3), r=0.5)
    encoded = dumps({"m": msg})
    inner = json.loads(encoded)["m"]
    assert isinstance(inner, str) and "\n" not in inner
    assert json.loads(inner) == {"sNext": {"int32": 3}, "r": 0.5}  # default field naming
    assert dumps(proto.MakeRequest(runId="r1")) == json.dumps('{"runId": "r1"}')
    assert capsys.readouterr().out == ""


class Thing:
    def __str__(self):
        return "a thing"


@pytest.mark.parametrize(
    "value, text",
    [
        (np.bool_(True), '"True"'),
        (np.bool_(False), '"False"'),
        ({1}, '"{1}"'),
        (b"x", "\"b'x'\""),
        (Thing(), '"a thing"'),
        (1j, '"1j"'),
    ],
    ids=lambda v: type(v).__name__,
)
def test_other_values_print_one_line_and_become_their_text(value, text, capsys):
    assert dumps(value) == text
    assert capsys.readouterr().out == unexpected_line(value)


def test_one_line_each_time_such_a_value_is_met(capsys):
    assert json.loads(dumps([{1}, {"k": {2}}])) == ["{1}", {"k": "{2}"}]
    assert capsys.readouterr().out == unexpected_line(set()) * 2


def test_nested_numpy_values_print_nothing(capsys):
    value = {"a": np.int32(1), "b": [np.float32(0.5), {"c": np.arange(3)}], "d": (np.uint16(2),)}
    assert json.loads(dumps(value)) == {"a": 1, "b": [0.5, {"c": [0, 1, 2]}], "d": [2]}
    assert capsys.readouterr().out == ""


def test_default_is_an_instance_method_by_position_or_name():
    enc = Textifier()
    assert enc.default(np.int64(3)) == 3
    assert enc.default(obj=np.int64(3)) == 3
    assert Textifier.default(enc, np.float32(0.5)) == 0.5
    assert Textifier.default(self=enc, obj=np.arange(2)) == [0, 1]
    with pytest.raises(TypeError):
        enc.default()


def test_base_default_is_named_directly_not_found_through_the_bases(capsys):
    class Other(json.JSONEncoder):
        def default(self, obj):
            return "from Other"

    class Mixed(Textifier, Other):
        pass

    assert json.dumps({1}, cls=Mixed) == '"{1}"'
    assert capsys.readouterr().out == unexpected_line({1})


def test_only_a_type_error_of_the_base_default_is_caught(monkeypatch):
    def failing(self, obj):
        raise KeyError("boom")

    monkeypatch.setattr(json.JSONEncoder, "default", failing)
    with pytest.raises(KeyError, match="boom"):
        dumps({1})


def test_what_the_base_default_returns_is_used(monkeypatch, capsys):
    monkeypatch.setattr(json.JSONEncoder, "default", lambda self, obj: ["base", str(obj)])
    assert dumps({1}) == '["base", "{1}"]'
    assert capsys.readouterr().out == ""


def test_errors_of_the_conversions_reach_the_caller(monkeypatch):
    from korvantis.utils import textifier

    def broken(message, indent):
        raise RuntimeError("cannot render")

    monkeypatch.setattr(textifier, "MessageToJson", broken)
    with pytest.raises(RuntimeError, match="cannot render"):
        dumps(proto.DataType())


def test_subclass_in_python():
    class Loud(Textifier):
        def default(self, obj):
            return ["loud", super().default(obj)]

    assert json.dumps(np.int8(4), cls=Loud) == '["loud", 4]'
