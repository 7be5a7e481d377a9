"""Shared fixtures.

Tests import the installed package, never the source tree.
"""

import importlib

import pytest


class LogRecorder:
    """Stands in for a module's ``logger`` global and keeps every call."""

    def __init__(self):
        self.calls = []

    def log(self, *args):
        self.calls.append(args)

    @property
    def messages(self):
        return [c[0] for c in self.calls]


class TelemetryRecorder:
    """Stands in for a module's ``telemetry`` global and keeps every call."""

    def __init__(self):
        self.events = []
        self.user_ids = []

    def track(self, event, properties):
        self.events.append((event, properties))

    def set_user_id(self, user_id):
        self.user_ids.append(user_id)


@pytest.fixture
def record_log(monkeypatch):
    """``record_log("korvantis.x.y")`` replaces that module's ``logger``."""

    def install(module_name):
        recorder = LogRecorder()
        monkeypatch.setattr(importlib.import_module(module_name), "logger", recorder)
        return recorder

    return install


@pytest.fixture
def record_telemetry(monkeypatch):
    """``record_telemetry("korvantis.x.y")`` replaces that module's ``telemetry``."""

    def install(module_name):
        recorder = TelemetryRecorder()
        monkeypatch.setattr(importlib.import_module(module_name), "telemetry", recorder)
        return recorder

    return install
