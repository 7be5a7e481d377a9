"""Acceptance checks of the idle watchdog: its log lines around the period
boundaries, its failure paths, and the exit of a real process."""

import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from korvantis.grpc.interceptors import quietwatch
from korvantis.grpc.interceptors.quietwatch import Quietwatch


@pytest.fixture
def counter(monkeypatch):
    monkeypatch.setattr(quietwatch, "call_counter", 0)


class Exited(Exception):
    pass


@pytest.fixture
def fake_exit(monkeypatch):
    exits = []

    def _exit(status):
        exits.append(status)
        raise Exited

    monkeypatch.setattr(quietwatch, "os", types.SimpleNamespace(_exit=_exit))
    return exits


def run_watchdog(monkeypatch, arrivals, on_log):
    """Runs `check_calls(15)` with a fake clock: `arrivals` calls come during
    each period; `on_log(message)` runs while each line is written."""
    periods = iter(arrivals)

    def sleep(seconds):
        quietwatch.call_counter += next(periods)

    lines = []

    class Log:
        def log(self, *args):
            lines.append(args)
            on_log(args[0])

    monkeypatch.setattr(quietwatch, "time", types.SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(quietwatch, "logger", Log())
    watch = Quietwatch.__new__(Quietwatch)
    with pytest.raises(Exited):
        watch.check_calls(15)
    return lines


def test_call_counted_while_the_received_line_is_written_counts_nowhere(
        monkeypatch, counter, fake_exit):
    def on_log(message):
        if message.startswith("Received "):
            quietwatch.call_counter += 1  # cleared by the reset that follows

    lines = run_watchdog(monkeypatch, [2, 0], on_log)
    assert lines == [("Received 2 calls in the last 15 seconds",),
                     ("No activity in the last 15 seconds, forcefully shutting down...",)]
    assert fake_exit == [1]


def test_call_during_the_no_activity_line_does_not_stop_the_exit(
        monkeypatch, counter, fake_exit):
    def on_log(message):
        if message.startswith("No activity"):
            quietwatch.call_counter += 1

    lines = run_watchdog(monkeypatch, [0], on_log)
    assert lines == [("No activity in the last 15 seconds, forcefully shutting down...",)]
    assert fake_exit == [1]


def test_logger_failure_in_the_constructor_starts_no_thread(monkeypatch, counter):
    made = []
    monkeypatch.setattr(quietwatch, "threading",
                        types.SimpleNamespace(Thread=lambda **kw: made.append(kw)))

    class Failing:
        def log(self, *args):
            raise RuntimeError("log down")

    monkeypatch.setattr(quietwatch, "logger", Failing())
    with pytest.raises(RuntimeError, match="log down"):
        Quietwatch(5)
    assert made == []


@pytest.mark.parametrize("timeout,error", [(-1, ValueError), ("abc", TypeError)])
def test_timeout_the_sleep_rejects_ends_only_the_watchdog(monkeypatch, record_log, counter,
                                                         timeout, error):
    log = record_log("korvantis.grpc.interceptors.quietwatch")
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_type))
    watch = Quietwatch(timeout)  # returns normally
    watch.thread.join(5)
    assert not watch.thread.is_alive()
    assert reported == [error]
    assert log.messages == [f"Quietwatch initialized with timeout {timeout}"]


def test_false_timeout_is_not_none(monkeypatch, record_log, counter):
    made = []

    class FakeThread:
        def __init__(self, target=None, args=()):
            self.args = args
            self.daemon = None
            made.append(self)

        def start(self):
            pass

    monkeypatch.setattr(quietwatch, "threading", types.SimpleNamespace(Thread=FakeThread))
    log = record_log("korvantis.grpc.interceptors.quietwatch")
    watch = Quietwatch(timeout=False)
    assert watch.thread is made[0] and made[0].args == (False,) and made[0].daemon is True
    assert log.messages == ["Quietwatch initialized with timeout False"]
    assert list(vars(watch)) == ["thread"]  # the timeout itself is not stored
    assert vars(Quietwatch(None)) == {}


# ---------------------------------------------------------------- a real process

ZERO = textwrap.dedent("""
    import time
    from korvantis.grpc.interceptors.quietwatch import Quietwatch
    Quietwatch(0)
    time.sleep(20)
    print("survived", flush=True)
""")

OPEN_STREAM = textwrap.dedent("""
    import os
    import sys
    import threading
    import time

    import grpc

    from korvantis.proto.korvantis.v1 import main_pb2 as api
    from korvantis.proto.korvantis.v1 import main_pb2_grpc
    from korvantis.serve import start_server
    from korvantis.utils.serializer import Serializer


    class Sim:
        def Step(self, action):
            return 0, 1.0, False, False, {}


    server, port = start_server(Sim, timeout=float(sys.argv[1]))
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    stub = main_pb2_grpc.KorvantisStub(channel)
    hold = threading.Event()

    def requests():
        yield api.StepRequest(action=Serializer.serialize(0))
        hold.wait()  # the stream stays open, without a new call

    responses = stub.Step(requests())
    next(responses)
    print("streaming", flush=True)
    time.sleep(20)
    print("survived", flush=True)
    os._exit(0)
""")


@pytest.mark.parametrize("script,args,stdout", [
    pytest.param(ZERO, [], "", id="timeout-0"),
    pytest.param(OPEN_STREAM, ["1"], "streaming\n", id="long-lived-stream"),
])
def test_idle_process_exits_with_status_1(script, args, stdout):
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == stdout
    assert "forcefully shutting down..." in proc.stderr
    assert time.monotonic() - started < 15
