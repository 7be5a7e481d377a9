"""`python -m korvantis.demo`: its host is stopped on every way out."""

import pytest

from korvantis import demo
from korvantis.grpc.client.simlink import Simlink


@pytest.fixture
def hosts(monkeypatch):
    """The demo's hosts, recorded as they start. `--quiet` sets the log level
    in the environment: monkeypatch takes it back afterwards."""
    monkeypatch.setenv("KORVANTIS_LOG_LEVEL", "WARNING")
    started = []
    start = demo.Host.start

    def recording_start(self):
        started.append(self)
        return start(self)

    monkeypatch.setattr(demo.Host, "start", recording_start)
    return started


def test_demo_runs_and_stops_its_host(hosts, capsys):
    assert demo.main(["--seconds", "0.2", "--quiet"]) == 0
    (host,) = hosts
    assert host.process.returncode == 0
    assert "Simulator host stopped (exit status 0)." in capsys.readouterr().out


@pytest.mark.parametrize("failure", ["init", "step"])
def test_a_failed_demo_stops_its_host(hosts, monkeypatch, capsys, failure):
    if failure == "init":
        monkeypatch.setattr(Simlink, "init", lambda self: None)  # spaces never fetched
    else:
        monkeypatch.setattr(Simlink, "step", lambda self, action: None)  # a failed call
    assert demo.main(["--seconds", "0.2", "--quiet"]) == 1
    (host,) = hosts
    assert host.process.poll() == 0  # asked to stop, and stopped cleanly
    assert "failed" in capsys.readouterr().err
