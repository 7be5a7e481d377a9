"""Module globals in import order, class layouts and parameter names of the
simulator client, the error utilities and the scenario modules."""

import importlib
import json
import sys
import uuid

import grpc
import gymnasium
import numpy as np
import pytest
from google.protobuf import json_format

from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario
from korvantis.decorators.trapfault import trapfault
from korvantis.grpc.client.simlink import Simlink, handle_grpc_errors
from korvantis.utils import faultnote
from korvantis.utils import telemetry as telemetry_module
from korvantis.utils.keybag import Keybag

# Names a module binds besides the interpreter's own module attributes, in the
# order they are bound at import.
MODULE_GLOBALS = [
    ("korvantis.grpc.client.simlink",
     ["logger_util", "grpc", "api_v1", "api_service_v1", "Keybag", "Deserializer", "Serializer",
      "logger", "handle_grpc_errors", "Simlink"]),
    ("korvantis.utils.keybag", ["Keybag"]),
    ("korvantis.utils.grpc", ["logger_util", "grpc", "logger", "run"]),
    ("korvantis.decorators.trapfault", ["trapfault"]),
    ("korvantis.agent.scenario.scenario",
     ["json", "uuid", "np", "MessageToJson", "spaces", "Rangecase", "Choicecase", "Pincase",
      "telemetry_util", "telemetry", "Scenario"]),
    ("korvantis.agent.scenario.rangecase", ["np", "spaces", "Rangecase"]),
    ("korvantis.agent.scenario.choicecase", ["Discrete", "Choicecase"]),
    ("korvantis.agent.scenario.pincase", ["Pincase"]),
]


def own_names(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


@pytest.mark.parametrize("name, expected", MODULE_GLOBALS)
def test_module_globals_in_import_order(name, expected):
    assert own_names(importlib.import_module(name)) == expected


def test_faultnote_holds_only_sys_and_its_two_functions():
    assert own_names(faultnote)[0] == "sys"
    assert set(own_names(faultnote)) == {"sys", "handle_global_exception", "handle_exception"}
    assert faultnote.sys is sys


def test_scenario_and_entry_imports_are_the_libraries():
    sc = importlib.import_module("korvantis.agent.scenario.scenario")
    rc = importlib.import_module("korvantis.agent.scenario.rangecase")
    cc = importlib.import_module("korvantis.agent.scenario.choicecase")
    assert (sc.json, sc.uuid, sc.np) == (json, uuid, np)
    assert sc.MessageToJson is json_format.MessageToJson
    assert sc.spaces is gymnasium.spaces and sc.telemetry_util is telemetry_module
    assert (sc.Rangecase, sc.Choicecase, sc.Pincase) == (Rangecase, Choicecase, Pincase)
    assert (rc.np, rc.spaces) == (np, gymnasium.spaces)
    assert cc.Discrete is gymnasium.spaces.Discrete


# ---------------------------------------------------------------- class layouts

# `__slotnames__` is the cache copyreg writes into a class once an instance
# has been copied or pickled (as other tests do), not part of the class body.
STANDARD = {"__module__", "__dict__", "__weakref__", "__doc__", "__qualname__", "__hash__",
            "__slotnames__"}

SIMLINK_OPERATIONS = {
    "init", "_observation_space_info", "observation_space_info", "_action_space_info",
    "action_space_info", "reset", "state", "action_space_sample", "step", "close",
    "set_scenario", "get_scenario", "set_render_mode", "get_render_mode", "get_render"}


def test_simlink_is_a_plain_class_with_one_class_attribute():
    assert Simlink.__bases__ == (object,)
    names = set(vars(Simlink)) - STANDARD
    assert names == SIMLINK_OPERATIONS | {"__init__", "metadata"}
    for name in SIMLINK_OPERATIONS:
        assert vars(Simlink)[name].__name__ == "wrapper", name


def test_keybag_body_binds_the_two_dict_slots_and_nothing_else():
    assert Keybag.__bases__ == (dict,)
    assert set(vars(Keybag)) - STANDARD == {"__getattr__", "__setattr__"}
    assert vars(Keybag)["__getattr__"] is dict.__getitem__
    assert vars(Keybag)["__setattr__"] is dict.__setitem__
    assert vars(Keybag({"a": 1})) == {}


@pytest.mark.parametrize("cls, methods", [
    (Rangecase, {"sample", "to_dict", "from_dict"}),
    (Choicecase, {"sample", "to_dict", "from_dict"}),
    (Pincase, {"sample", "to_dict", "from_dict"}),
    (Scenario, {"construct_gym_space", "sample", "sample_sub_space", "items",
                "get_reward_threshold", "to_json", "process_value", "from_json", "from_proto",
                "from_dict"}),
])
def test_plain_classes_with_eq_and_no_hash(cls, methods):
    assert cls.__bases__ == (object,)
    assert set(vars(cls)) - STANDARD == methods | {"__init__", "__eq__"}
    assert cls.__hash__ is None


@pytest.mark.parametrize("name", ["process_value", "from_json", "from_proto", "from_dict"])
def test_scenario_static_operations(name):
    assert isinstance(vars(Scenario)[name], staticmethod)


def test_entry_attributes_in_order_of_setting():
    assert list(vars(Rangecase(0, 1))) == ["space", "low", "high", "noise"]
    assert list(vars(Choicecase(2))) == ["options", "space"]
    assert list(vars(Pincase(1))) == ["space"]


# ---------------------------------------------------------------- parameter names

class HasHandler:
    def handle_exception(self, e):
        pass


def _handle_exception_by_keywords():
    return faultnote.handle_exception(exc_type=ValueError, exc_value=ValueError("v"),
                                      exc_traceback=None)


KEYWORD_CALLS = [
    ("Rangecase", lambda: Rangecase(low=0, high=2, noise=0.5).to_dict(),
     {"low": 0.0, "high": 2.0, "noise": 0.5, "shape": 1}),
    ("Choicecase", lambda: Choicecase(options=3).options, 3),
    ("Pincase", lambda: Pincase(text="t").space, "t"),
    ("Rangecase.from_dict", lambda: Rangecase(0, 1).from_dict(json_dict={}), None),
    ("Choicecase.from_dict", lambda: Choicecase(2).from_dict(json_dict={"options": 4}), None),
    ("Pincase.from_dict", lambda: Pincase(1).from_dict(json_dict={"value": 2}), None),
    ("entry __eq__", lambda: Pincase(1).__eq__(other=Pincase(1)), True),
    ("Scenario", lambda: Scenario(input_dict={"p": 1}, noise=0.5,
                                  reward_threshold=3).get_reward_threshold(), 3),
    ("construct_gym_space", lambda: Scenario({}).construct_gym_space(input_dict={}), None),
    ("sample_sub_space", lambda: Scenario({"p": 1}).sample_sub_space(key="p"), 1),
    ("Scenario.__eq__", lambda: Scenario({}).__eq__(other=None), True),
    ("process_value", lambda: Scenario.process_value(value="t"), "t"),
    ("from_dict", lambda: Scenario.from_dict(value={}), None),
    ("from_json", lambda: list(Scenario.from_json(
        json_file='{"scenario": {"spaces": {"p": {"constant": {"constant": {"int32": 1}}}}}}'
    ).state), ["p"]),
    ("handle_grpc_errors", lambda: handle_grpc_errors(func=lambda: 4)(), 4),
    ("trapfault decorator", lambda: trapfault(method="handle_exception")(
        func=lambda self: 5)(HasHandler()), 5),
    ("wrapped self", lambda: trapfault()(lambda self: self)(self=7), 7),
    ("handle_exception", _handle_exception_by_keywords, None),
]


@pytest.mark.parametrize("what, call, expected", KEYWORD_CALLS, ids=[c[0] for c in KEYWORD_CALLS])
def test_parameter_names(record_telemetry, capsys, what, call, expected):
    record_telemetry("korvantis.agent.scenario.scenario")
    assert call() == expected


def test_from_proto_parameter_name(record_telemetry):
    from korvantis.proto.korvantis.v1 import main_pb2 as api
    record_telemetry("korvantis.agent.scenario.scenario")
    message = api.SetScenarioRequest()
    message.scenario.spaces["c"].discrete.n = 2
    assert Scenario.from_proto(proto=message).state["c"].options == 2


def test_handle_global_exception_parameter_name(monkeypatch):
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    assert faultnote.handle_global_exception(grpc_client=object()) is None
    assert sys.excepthook is faultnote.handle_exception
