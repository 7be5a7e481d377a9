"""The package's own platform modules, where they have logic."""

import json
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

from korvantis.agent.policy import Policy
from korvantis.utils import debug, logger, telemetry
from korvantis.utils.math import reward_history_converged


def test_logger_writes_tags_before_message():
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    log = logger.get_logger("korvantis.tests.sample")
    handler = Keep()
    logging.getLogger("korvantis.tests.sample").addHandler(handler)
    try:
        log.log("hello")
        log.log("tagged", ["grpc"])
        log.log("two", ["skill", "id-1"])
        log.log("bare", [], False)
    finally:
        logging.getLogger("korvantis.tests.sample").removeHandler(handler)
    assert lines == ["hello", "[grpc] tagged", "[skill, id-1] two", "bare"]


def test_telemetry_records_events():
    client = telemetry.create("korvantis.tests")
    client.set_user_id("u")
    client.track("evt", {"a": 1})
    assert list(client.events) == [("evt", {"a": 1})] and client.user_id == "u"


def test_telemetry_keeps_a_bounded_detached_record():
    """Events hold plain data only (no reference to what they describe) and
    the oldest are dropped past the bound."""
    client = telemetry.create("korvantis.tests")

    class Loud:
        def __repr__(self):
            return "x" * 1000

    class Broken:
        def __repr__(self):
            raise RuntimeError("no repr")

    def reward(obs):
        return 0

    nested = [[[[[[[[[["deep"]]]]]]]]]]
    props = {"f": reward, "n": (1, 2.5, None, True), "loud": Loud(), "broken": Broken(),
             "many": list(range(500)), "nested": nested}
    client.track("evt", props)
    event, recorded = client.events[-1]
    assert recorded["f"].startswith("<function") and "reward" in recorded["f"]
    assert recorded["n"] == (1, 2.5, None, True)
    assert recorded["loud"] == "x" * (telemetry.MAX_TEXT - 3) + "..."
    assert recorded["broken"] == "<test_telemetry_keeps_a_bounded_detached_record.<locals>.Broken object>"
    assert recorded["many"] == list(range(telemetry.MAX_ITEMS)) + ["..."]
    assert "deep" not in repr(recorded["nested"])
    props["n"] = "changed"
    assert recorded["n"] == (1, 2.5, None, True)

    for i in range(telemetry.MAX_EVENTS + 5):
        client.track("e%d" % i, {})
    assert len(client.events) == telemetry.MAX_EVENTS
    assert client.events[0][0] == "e5" and client.events[-1][0] == "e%d" % (telemetry.MAX_EVENTS + 4)


def test_debug_info_is_a_text_mapping():
    info = debug.get_debug_info()
    assert {"python", "numpy", "gymnasium"} <= set(info)


@pytest.mark.parametrize("threshold,history,expected", [
    (1.0, [], False),
    (1.0, [1.0, 1.0], True),
    (1.0, [0.0] * 5 + [2.0] * 10, True),   # only the last ten count
    (1.9, [2.0] * 9 + [0.0], False),
])
def test_reward_history_converged(threshold, history, expected):
    assert bool(reward_history_converged(threshold, history)) is expected


def test_policy_checkpoints(tmp_path):
    (tmp_path / "policy.json").write_text(json.dumps(
        {"kind": "linear", "weights": [[1, 0], [0, 1]], "bias": [0, 0]}))
    assert Policy(str(tmp_path)).compute_single_action(np.array([0.2, 0.9])) == 1
    (tmp_path / "policy.json").write_text(json.dumps({"kind": "constant", "action": 3}))
    assert Policy(str(tmp_path)).compute_single_action([0]) == 3
    (tmp_path / "policy.json").write_text(json.dumps({"kind": "other"}))
    with pytest.raises(ValueError):
        Policy(str(tmp_path))


LEVEL_SCRIPT = """
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
from korvantis.utils import logger
logger.get_logger("korvantis.tests").log("after")
"""


@pytest.mark.parametrize("modules", [
    ["korvantis.agent.skill.skill", "korvantis.agent.skill.skill"],
    ["korvantis.grpc.client.simlink", "korvantis.agent"],
    ["korvantis.trainhost", "korvantis.utils.grpc"],
    ["korvantis.utils.logger"],
])
def test_unknown_log_level_warns_once_then_uses_info(modules):
    env = dict(os.environ, KORVANTIS_LOG_LEVEL="verbose")
    done = subprocess.run([sys.executable, "-c", LEVEL_SCRIPT, *modules], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "KORVANTIS_LOG_LEVEL" in line]
    assert len(warnings) == 1, done.stderr
    assert "'verbose'" in warnings[0]
    assert all(level in warnings[0] for level in logger.LEVELS)
    assert done.stderr.splitlines()[-1].endswith("korvantis.tests: after")  # INFO shows


def test_known_log_level_in_any_case():
    env = dict(os.environ, KORVANTIS_LOG_LEVEL="warning")
    done = subprocess.run([sys.executable, "-c", LEVEL_SCRIPT, "korvantis.agent"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
