"""The idle watchdog `Quietwatch`."""

import threading
import time
import types

import grpc
import pytest

from korvantis.grpc.interceptors import quietwatch
from korvantis.grpc.interceptors.quietwatch import Quietwatch
from korvantis.proto.korvantis.v1 import main_pb2 as api

GYMWORLD = "korvantis.examples.gymworld:Gymworld"


@pytest.fixture
def log(record_log):
    return record_log("korvantis.grpc.interceptors.quietwatch")


@pytest.fixture
def counter(monkeypatch):
    """Keeps the tests' changes of the process-wide count from leaking."""
    monkeypatch.setattr(quietwatch, "call_counter", 0)


class FakeThread:
    """Records how the watchdog thread is made, without running it."""

    made = []

    def __init__(self, target=None, args=()):
        self.target, self.args = target, args
        self.daemon = None
        self.started = False
        FakeThread.made.append(self)

    def start(self):
        self.started = True


def test_module_namespace():
    names = [k for k in vars(quietwatch) if not k.startswith("__")]
    assert names == ["os", "threading", "time", "logger_util", "grpc", "logger", "call_counter",
                     "Quietwatch"]
    assert issubclass(Quietwatch, grpc.ServerInterceptor)
    assert Quietwatch.__abstractmethods__ == frozenset()


def test_timeout_none_logs_two_lines_and_starts_no_thread(log, counter):
    before = threading.active_count()
    watch = Quietwatch(None)
    assert log.calls == [
        ("Quietwatch initialized with timeout None",),
        ("Quietwatch disabled as timeout was not set, set it with --timeout or the TIMEOUT "
         "env variable",),
    ]
    assert not hasattr(watch, "thread")
    assert threading.active_count() == before


@pytest.mark.parametrize("args,timeout", [((), 15), ((0.5,), 0.5), ((0,), 0)])
def test_watchdog_thread(log, counter, monkeypatch, args, timeout):
    FakeThread.made.clear()
    monkeypatch.setattr(quietwatch, "threading", types.SimpleNamespace(Thread=FakeThread))
    watch = Quietwatch(*args)
    (thread,) = FakeThread.made
    assert watch.thread is thread
    assert thread.daemon is True and thread.started
    assert thread.args == (timeout,)
    assert thread.target == watch.check_calls  # the bound method itself
    assert log.messages == [f"Quietwatch initialized with timeout {timeout}"]


class Exited(Exception):
    pass


def test_check_calls_periods(log, counter, monkeypatch):
    exits = []
    periods = iter([3, 1, 0])  # calls arriving during each period

    def sleep(seconds):
        assert seconds == 15
        quietwatch.call_counter += next(periods)

    def _exit(status):
        exits.append(status)
        raise Exited

    monkeypatch.setattr(quietwatch, "time", types.SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(quietwatch, "os", types.SimpleNamespace(_exit=_exit))
    quietwatch.call_counter = 7  # calls before the watchdog started do not count
    watch = Quietwatch(None)
    log.calls.clear()
    with pytest.raises(Exited):
        watch.check_calls(15)
    assert log.messages == [
        "Received 3 calls in the last 15 seconds",
        "Received 1 calls in the last 15 seconds",
        "No activity in the last 15 seconds, forcefully shutting down...",
    ]
    assert exits == [1]


def test_intercept_service_counts_and_passes_through(counter):
    watch = Quietwatch.__new__(Quietwatch)
    details = object()
    assert watch.intercept_service(lambda d: ("handler", d), details) == ("handler", details)
    assert watch.intercept_service(lambda d: None, details) is None
    assert quietwatch.call_counter == 2

    def failing(d):
        raise RuntimeError("continuation failed")

    with pytest.raises(RuntimeError):
        watch.intercept_service(failing, details)
    assert quietwatch.call_counter == 3  # counted before the continuation ran


def test_counts_calls_of_a_served_simulator(serve_simulator, korvantis_stub, tiny_world, log,
                                            counter):
    served = serve_simulator(tiny_world, interceptors=[Quietwatch(None)])
    stub = korvantis_stub(served)
    stub.Reset(api.ResetRequest(), timeout=10)
    from korvantis.utils.serializer import Serializer

    action = Serializer.serialize(0)
    list(stub.Step(iter([api.StepRequest(action=action)] * 2), timeout=10))
    assert quietwatch.call_counter == 2  # a stream is one call


# ---------------------------------------------------------------- a served process


def test_idle_server_process_exits_with_status_1(host_process):
    host = host_process("--sim", GYMWORLD, "--timeout", "0.5")
    host.wait_serving()
    assert host.wait(timeout=20) == 1
    errors = host.errors()
    assert "Quietwatch initialized with timeout 0.5" in errors
    assert "No activity in the last 0.5 seconds, forcefully shutting down..." in errors


def test_server_process_stays_up_while_calls_arrive(host_process):
    host = host_process("--sim", GYMWORLD, env={"TIMEOUT": "1"})
    address = host.wait_serving()
    from korvantis.proto.korvantis.v1 import main_pb2_grpc

    with grpc.insecure_channel(address) as channel:
        stub = main_pb2_grpc.KorvantisStub(channel)
        started = time.monotonic()
        while time.monotonic() - started < 2.5:  # more than two periods
            stub.ActionSpaceSample(api.ActionSpaceSampleRequest(), timeout=5)
            time.sleep(0.2)
        assert host.proc.poll() is None
    assert host.wait(timeout=20) == 1  # idle again: it ends
    assert "calls in the last 1 seconds" in host.errors()


def test_server_process_without_timeout_has_no_watchdog(host_process):
    host = host_process("--sim", GYMWORLD, env={"TIMEOUT": ""})
    host.wait_serving()
    time.sleep(1.0)
    assert host.proc.poll() is None
    assert "Quietwatch disabled as timeout was not set" in host.errors()
