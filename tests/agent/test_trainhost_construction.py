"""Trainhost: what a failing step of construction leaves behind, and keyword
calls of every operation."""

import pytest

from korvantis.agent.skill.abilitykind import Abilitykind
from korvantis.trainhost import Trainhost


def refuse(*args):
    raise RuntimeError("refused")


@pytest.fixture
def runtime_class():
    class Runtime(Trainhost):
        def create_trainer(self, skill, config, type=Abilitykind.SKILL):
            return (skill, config, type)

    return Runtime


def config():
    return {"env": {"compute": "local", "config": {}}}


def test_trainhost_by_keyword(quiet, runtime_class):
    given = config()
    runtime = runtime_class(config=given)
    assert runtime.config is given
    assert runtime.create_trainer(skill="s", config={}, type=Abilitykind.SELECTOR) == (
        "s", {}, Abilitykind.SELECTOR)
    with pytest.raises(NotImplementedError):
        Trainhost.create_trainer(runtime, skill=None, config={})


@pytest.mark.parametrize("given, error", [(None, AttributeError), ({"flags": None}, TypeError)])
def test_run_id_and_config_are_set_before_the_flags(quiet, runtime_class, given, error):
    runtime = runtime_class.__new__(runtime_class)
    with pytest.raises(error):
        runtime.__init__(given)
    assert list(vars(runtime)) == ["run_id", "config"] and runtime.config is given
    assert quiet["korvantis.trainhost"].calls == []


def test_failed_identity_stops_before_the_banner(monkeypatch, quiet, runtime_class):
    recorder = quiet["korvantis.trainhost"]
    monkeypatch.setattr(recorder, "set_user_id", refuse)
    given = config()
    with pytest.raises(RuntimeError, match="refused"):
        runtime_class(given)
    assert recorder.calls == []
    assert given["flags"] == {"print_debug_info": False}
