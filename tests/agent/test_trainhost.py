"""Trainhost: the abstract training runtime, its configuration handling,
start-up banner and debug dump."""

import abc
import importlib.machinery
import inspect
import os
import types
import uuid

import pytest

import korvantis.trainhost as trainhost_module
from korvantis.agent import Abilitykind, Skill
from korvantis.trainhost import Trainhost

MODULE = "korvantis.trainhost"
TYPE_ERROR = "Argument 'config' has incorrect type (expected dict, got {})"
NOT_IMPLEMENTED = "create_trainer not implemented but is required"
RULE = "=" * 56


class Runtime(Trainhost):
    def create_trainer(self, skill, config, type=Abilitykind.SKILL):
        return (skill, config, type)


@pytest.fixture
def log(record_log):
    return record_log(MODULE)


@pytest.fixture
def telemetry(record_telemetry):
    return record_telemetry(MODULE)


@pytest.fixture(autouse=True)
def no_debug_env(monkeypatch):
    monkeypatch.delenv("PRINT_DEBUG_INFO", raising=False)


@pytest.fixture
def debug_info(monkeypatch):
    """Replaces the module's debug-information source; set `.info`."""
    source = types.SimpleNamespace(info={}, calls=0)

    def get_debug_info():
        source.calls += 1
        return source.info

    monkeypatch.setattr(trainhost_module, "debug_util",
                        types.SimpleNamespace(get_debug_info=get_debug_info))
    return source


def make_config(**env_config):
    return {"env": {"compute": "local", "config": env_config}}


# ------------------------------------------------------------------ module and class


def test_module_globals_in_binding_order():
    assert trainhost_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    names = [name for name in vars(trainhost_module) if not name.startswith("__")]
    assert names == ["abc", "os", "uuid", "logger_util", "telemetry_util", "debug_util",
                     "Abilitykind", "Skill", "logger", "telemetry", "Trainhost"]
    from korvantis.agent.skill.abilitykind import Abilitykind as kind_class
    from korvantis.agent.skill.skill import Skill as skill_class
    assert trainhost_module.Abilitykind is kind_class and Abilitykind is kind_class
    assert trainhost_module.Skill is skill_class and Skill is skill_class
    assert trainhost_module.logger.name == MODULE
    assert trainhost_module.telemetry.name == MODULE


def test_trainhost_is_an_abc_with_create_trainer_its_one_abstract_operation():
    assert str(Trainhost) == "<class 'korvantis.trainhost.Trainhost'>"
    assert Trainhost.__bases__ == (abc.ABC,) and type(Trainhost) is abc.ABCMeta
    assert Trainhost.__abstractmethods__ == frozenset({"create_trainer"})
    operations = [name for name, value in vars(Trainhost).items() if callable(value)]
    assert operations == ["__init__", "get_run_id", "_print_header", "_print_debug_info",
                          "create_trainer"]
    create_trainer = Trainhost.create_trainer
    assert create_trainer.__defaults__ == (Abilitykind.SKILL,)
    assert create_trainer.__defaults__[0] is Abilitykind.SKILL
    assert create_trainer.__kwdefaults__ is None
    assert list(inspect.signature(create_trainer).parameters) == ["self", "skill", "config",
                                                                  "type"]
    assert "Print interesting information" in Trainhost._print_debug_info.__doc__


@pytest.mark.parametrize("cls", [Trainhost, type("Incomplete", (Trainhost,), {})])
def test_abstract_classes_cannot_be_built(log, telemetry, cls):
    config = make_config()
    with pytest.raises(TypeError, match="abstract"):
        cls(config)
    assert log.calls == [] and telemetry.events == [] and telemetry.user_ids == []
    assert config == make_config()


def test_a_subclass_with_abc_as_second_base(log, telemetry):
    class Mixed(Trainhost, abc.ABC):
        def create_trainer(self, skill, config, type=Abilitykind.SKILL):
            return None

    assert Mixed(make_config()).get_run_id()


# ------------------------------------------------------------------ construction


def test_construction(log, telemetry):
    config = {"env": {"compute": "docker", "config": {"image": "sim:1", "other": 1}},
              "extra": [1]}
    runtime = Runtime(config)
    assert list(vars(runtime)) == ["run_id", "config"]
    assert runtime.config is config
    assert str(uuid.UUID(runtime.run_id)) == runtime.run_id
    assert uuid.UUID(runtime.run_id).version == 4 and len(runtime.run_id) == 36
    assert runtime.get_run_id() == runtime.run_id
    assert config == {"env": {"compute": "docker", "config": {"image": "sim:1", "other": 1}},
                      "extra": [1], "flags": {"print_debug_info": False}}
    assert telemetry.user_ids == [runtime.run_id]
    assert telemetry.events == [
        ("runtime_initialized", {"compute": "docker", "address": None, "image": "sim:1"})]
    assert list(telemetry.events[0][1]) == ["compute", "address", "image"]
    assert len(log.calls) == 11  # the banner, no dump


@pytest.mark.parametrize("env_config, compute, expected", [
    ({"address": "127.0.0.1:9000"}, "local",
     {"compute": "local", "address": "127.0.0.1:9000", "image": None}),
    ({}, "kubernetes", {"compute": "kubernetes", "address": None, "image": None}),
    ({"address": "a", "image": "b"}, "moon", {"compute": "moon", "address": "a", "image": "b"}),
    ({}, None, {"compute": None, "address": None, "image": None}),
])
def test_runtime_initialized_properties(telemetry, log, env_config, compute, expected):
    Runtime({"env": {"compute": compute, "config": env_config}})
    assert telemetry.events == [("runtime_initialized", expected)]


def test_run_ids_differ():
    assert Runtime(make_config()).run_id != Runtime(make_config()).run_id


@pytest.mark.parametrize("value, expected", [
    (None, False),
    ("1", True),
    ("0", False),
    ("true", False),
    ("yes", False),
    ("01", False),
    (" 1", False),
    ("1 ", False),
    ("", False),
])
def test_debug_flag_from_the_environment(monkeypatch, log, debug_info, value, expected):
    if value is not None:
        monkeypatch.setenv("PRINT_DEBUG_INFO", value)
    config = make_config()
    Runtime(config)
    assert config["flags"] == {"print_debug_info": expected}
    assert config["flags"]["print_debug_info"] is expected
    assert debug_info.calls == (1 if expected else 0)


def test_existing_flags_are_kept_and_the_debug_flag_overwritten(log, debug_info):
    flags = {"print_debug_info": True, "other": "kept"}
    config = dict(make_config(), flags=flags)
    Runtime(config)
    assert config["flags"] is flags
    assert flags == {"print_debug_info": False, "other": "kept"}
    assert len(log.calls) == 11 and debug_info.calls == 0


def test_each_construction_gets_fresh_default_flags():
    one, two = make_config(), make_config()
    Runtime(one)
    Runtime(two)
    assert one["flags"] is not two["flags"]


def test_identity_is_set_before_the_banner_and_the_event(monkeypatch):
    order = []
    monkeypatch.setattr(trainhost_module, "telemetry", types.SimpleNamespace(
        set_user_id=lambda user: order.append("identity"),
        track=lambda event, properties: order.append(event)))
    monkeypatch.setattr(trainhost_module, "logger", types.SimpleNamespace(
        log=lambda *args: order.append("log")))
    Runtime(make_config())
    assert order == ["identity"] + ["log"] * 11 + ["runtime_initialized"]


def test_overridden_banner_methods_are_used(log, telemetry):
    seen = []

    class Quiet(Runtime):
        def _print_header(self):
            seen.append("header")

        def _print_debug_info(self):
            seen.append(("debug", self.config["flags"]["print_debug_info"]))

    Quiet(make_config())
    assert seen == ["header", ("debug", False)]
    assert log.calls == []
    assert len(telemetry.events) == 1


@pytest.mark.parametrize("config, error, banner_lines", [
    (None, AttributeError, 0),
    ([], AttributeError, 0),
    ({"flags": None}, TypeError, 0),
    ({}, KeyError, 11),
    ({"env": {"config": {}}}, KeyError, 11),
    ({"env": {"compute": "local"}}, KeyError, 11),
    ({"env": {"compute": "local", "config": []}}, AttributeError, 11),
])
def test_construction_failures(log, telemetry, config, error, banner_lines):
    with pytest.raises(error):
        Runtime(config)
    assert len(log.calls) == banner_lines
    assert telemetry.events == []
    assert len(telemetry.user_ids) == (1 if banner_lines else 0)


def test_missing_env_fails_after_the_banner_and_dump(monkeypatch, log, telemetry, debug_info):
    monkeypatch.setenv("PRINT_DEBUG_INFO", "1")
    debug_info.info = {"a": 1}
    config = {}
    with pytest.raises(KeyError) as err:
        Runtime(config)
    assert err.value.args == ("env",)
    assert [c[0] for c in log.calls][-3:] == ["Printing debug info...", "a: 1", "=" * 54]
    assert config == {"flags": {"print_debug_info": True}}
    assert telemetry.events == []


# ------------------------------------------------------------------ banner and dump


def test_banner(log):
    runtime = Runtime(make_config())
    lines = [call[0] for call in log.calls]
    assert len(lines) == 11
    assert lines[0] == lines[7] == lines[10] == RULE
    assert all(len(line) == 56 for line in lines[1:7])
    assert all(line.strip() and line != RULE for line in lines[1:7])
    assert lines[8] == "Run ID: " + runtime.get_run_id()
    assert lines[9] == "PID: " + str(os.getpid())


def test_every_line_is_logged_with_a_new_empty_list_and_false(monkeypatch, log, debug_info):
    monkeypatch.setenv("PRINT_DEBUG_INFO", "1")
    debug_info.info = {"k": "v"}
    Runtime(make_config())
    assert len(log.calls) == 11 + 3
    assert all(len(call) == 3 and call[1] == [] and call[2] is False for call in log.calls)
    assert len({id(call[1]) for call in log.calls}) == len(log.calls)


@pytest.mark.parametrize("info, lines", [
    ({}, []),
    ({"a": 1}, ["a: 1"]),
    ({3: 2.5, "python": "3.11.9", None: [1]}, ["3: 2.5", "python: 3.11.9", "None: [1]"]),
])
def test_debug_dump(monkeypatch, log, debug_info, info, lines):
    monkeypatch.setenv("PRINT_DEBUG_INFO", "1")
    debug_info.info = info
    Runtime(make_config())
    dump = [call[0] for call in log.calls[11:]]
    assert dump == ["Printing debug info..."] + lines + ["=" * 54]


@pytest.mark.parametrize("flag, dumps", [
    ("yes", True), ([0], True), (1, True), (False, False), (0, False), ("", False), (None, False),
])
def test_debug_dump_follows_the_truth_of_the_flag(log, debug_info, flag, dumps):
    runtime = Runtime(make_config())
    log.calls.clear()
    runtime.config["flags"]["print_debug_info"] = flag
    assert runtime._print_debug_info() is None
    assert len(log.calls) == (2 if dumps else 0)


def test_debug_dump_reads_the_real_debug_module(monkeypatch, log):
    monkeypatch.setenv("PRINT_DEBUG_INFO", "1")
    Runtime(make_config())
    dump = [call[0] for call in log.calls[11:]]
    assert dump[0] == "Printing debug info..." and dump[-1] == "=" * 54
    assert any(line.startswith("python: ") for line in dump)


def test_debug_dump_failures_keep_what_was_logged(log, debug_info):
    runtime = Runtime(make_config())
    runtime.config["flags"]["print_debug_info"] = True

    class Broken(dict):
        def __getitem__(self, key):
            if key == "bad":
                raise LookupError("bad entry")
            return super().__getitem__(key)

    debug_info.info = Broken(good=1, bad=2, later=3)
    log.calls.clear()
    with pytest.raises(LookupError):
        runtime._print_debug_info()
    assert [c[0] for c in log.calls] == ["Printing debug info...", "good: 1"]

    del runtime.config["flags"]["print_debug_info"]
    log.calls.clear()
    with pytest.raises(KeyError):
        runtime._print_debug_info()
    assert log.calls == []


def test_header_without_run_id_stops_after_eight_lines(log):
    runtime = Runtime(make_config())
    del runtime.run_id
    log.calls.clear()
    with pytest.raises(AttributeError):
        runtime._print_header()
    assert len(log.calls) == 8


# ------------------------------------------------------------------ create_trainer


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("bad, type_name", [
    (None, "NoneType"), (DictSubclass(), "DictSubclass"), ([], "list")])
def test_base_create_trainer_checks_config(bad, type_name):
    runtime = Runtime(make_config())
    with pytest.raises(TypeError) as err:
        Trainhost.create_trainer(runtime, object(), bad)
    assert str(err.value) == TYPE_ERROR.format(type_name)


def test_base_create_trainer_refuses_a_keybag():
    keybag = pytest.importorskip("korvantis.utils.keybag")
    runtime = Runtime(make_config())
    bag = keybag.Keybag()
    with pytest.raises(TypeError) as err:
        Trainhost.create_trainer(runtime, None, bag)
    assert str(err.value) == TYPE_ERROR.format(type(bag).__name__)


@pytest.mark.parametrize("kwargs", [{}, {"type": Abilitykind.SELECTOR}, {"type": "anything"}])
def test_base_create_trainer_is_not_implemented(kwargs):
    class Delegating(Trainhost):
        def create_trainer(self, skill, config, type=Abilitykind.SKILL):
            return super().create_trainer(skill, config, type)

    runtime = Delegating(make_config())
    with pytest.raises(NotImplementedError) as err:
        runtime.create_trainer(None, {}, **kwargs)
    assert str(err.value) == NOT_IMPLEMENTED
    with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
        Trainhost.create_trainer(runtime, skill="s", config={"a": 1}, type=None)
    with pytest.raises(TypeError):
        Trainhost.create_trainer(runtime, None)
