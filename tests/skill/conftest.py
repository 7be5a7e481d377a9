"""Fixtures of the skill tests: recorders on the skill module's globals and
small scenarios whose samples name the scenario they came from."""

import pytest

SKILL_MODULE = "korvantis.agent.skill.skill"


@pytest.fixture
def log(record_log):
    """The skill module's `logger`, replaced by a recorder."""
    return record_log(SKILL_MODULE)


@pytest.fixture
def events(record_telemetry):
    """The skill module's `telemetry`, replaced by a recorder."""
    return record_telemetry(SKILL_MODULE)


@pytest.fixture
def make_scenario():
    """make_scenario("a", threshold=2) is a one-entry scenario whose samples
    are {"tag": "a"} and whose reward threshold is `threshold`."""
    from korvantis.agent.scenario.scenario import Scenario

    def make(tag, threshold=1):
        return Scenario({"tag": tag}, reward_threshold=threshold)

    return make

