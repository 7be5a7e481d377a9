"""run, trapfault and the client exception hook."""

import subprocess
import sys
import textwrap

import grpc
import pytest

from korvantis.decorators import trapfault as trapfault_module
from korvantis.decorators.trapfault import trapfault
from korvantis.utils import faultnote
from korvantis.utils import grpc as grpc_util


class FakeRpcError(grpc.RpcError):
    def code(self):
        return grpc.StatusCode.UNAVAILABLE

    def details(self):
        return "connection refused"


def raiser(exc):
    def call():
        raise exc
    return call


# ------------------------------------------------------------------ run

def test_run_returns_the_result_and_passes_arguments_through(record_log):
    log = record_log("korvantis.utils.grpc")
    seen = []

    def target(*args, **kwargs):
        seen.append((args, kwargs))
        return "result"

    assert grpc_util.run(target, 1, 2, key="v") == "result"
    assert grpc_util.run(method=target) == "result"
    assert grpc_util.run(lambda: None) is None
    assert seen == [((1, 2), {"key": "v"}), ((), {})]
    assert log.calls == []


@pytest.mark.parametrize("exc, line", [
    (FakeRpcError(), "StatusCode.UNAVAILABLE: connection refused"),
    (ValueError("bad"), "Unknown error: bad"),
    (KeyError("k"), "Unknown error: 'k'"),
])
def test_run_logs_one_line_and_raises_the_same_object(record_log, exc, line):
    log = record_log("korvantis.utils.grpc")
    with pytest.raises(type(exc)) as info:
        grpc_util.run(raiser(exc))
    assert info.value is exc
    assert log.calls == [(line,)]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_run_lets_base_exceptions_pass_unlogged(record_log, exc):
    log = record_log("korvantis.utils.grpc")
    with pytest.raises(type(exc)) as info:
        grpc_util.run(raiser(exc))
    assert info.value is exc
    assert log.calls == []


def test_run_raises_the_loggers_own_failure(monkeypatch):
    class Broken:
        def log(self, *args):
            raise RuntimeError("logger down")

    monkeypatch.setattr(grpc_util, "logger", Broken())
    with pytest.raises(RuntimeError, match="logger down") as info:
        grpc_util.run(raiser(ValueError("bad")))
    assert isinstance(info.value.__context__, ValueError)


def test_run_reads_grpc_at_failure_time(record_log, monkeypatch):
    log = record_log("korvantis.utils.grpc")

    class OtherGrpc:
        RpcError = ValueError

    monkeypatch.setattr(grpc_util, "grpc", OtherGrpc)
    err = ValueError("v")
    err.code = lambda: "CODE"
    err.details = lambda: "details"
    with pytest.raises(ValueError):
        grpc_util.run(raiser(err))
    assert log.messages == ["CODE: details"]


def test_run_module_globals():
    from korvantis.utils import logger as logger_module
    assert grpc_util.logger_util is logger_module
    assert grpc_util.grpc is grpc
    assert grpc_util.logger.name == "korvantis.utils.grpc"


# ------------------------------------------------------------------ trapfault

class Worker:
    def __init__(self):
        self.handled = []
        self.other = []

    def handle_exception(self, e):
        self.handled.append(e)
        return "ignored"

    def other_handler(self, e):
        self.other.append(e)

    @trapfault()
    def default(self, exc=None, *, value="ok"):
        if exc is not None:
            raise exc
        return value

    @trapfault(method="other_handler")
    def named(self, exc):
        raise exc

    @trapfault("missing_handler")
    def unhandled(self, exc):
        raise exc


def test_trapfault_passes_results_through():
    w = Worker()
    assert w.default(value=5) == 5
    assert w.default() == "ok"
    assert w.handled == []


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (tuple(range(20)), {}),
    ((1,), {"captured": 2, "self_": 3}),
    (tuple(range(9)), {f"k{i}": i for i in range(12)}),
])
def test_trapfault_passes_any_arguments_through(args, kwargs):
    class Echo:
        @trapfault()
        def go(self, *a, **k):
            return self, a, k

    echo = Echo()
    assert echo.go(*args, **kwargs) == (echo, args, kwargs)
    assert Echo.go(echo, *args, **kwargs) == (echo, args, kwargs)


def test_trapfault_hands_the_exception_to_the_default_handler():
    w = Worker()
    err = ValueError("boom")
    assert w.default(err) is None
    assert w.handled == [err] and w.handled[0] is err


def test_trapfault_named_handler_is_used_instead_of_handle_exception():
    w = Worker()
    err = RuntimeError("x")
    assert w.named(err) is None
    assert w.other == [err] and w.handled == []


def test_trapfault_without_handler_raises_the_same_exception():
    w = Worker()
    err = ValueError("x")
    with pytest.raises(ValueError) as info:
        w.unhandled(err)
    assert info.value is err


def test_trapfault_handler_lookup_failure_counts_as_absent():
    class Odd:
        @property
        def handle_exception(self):
            raise RuntimeError("lookup fails")

        @trapfault()
        def go(self):
            raise ValueError("original")

    with pytest.raises(ValueError, match="original"):
        Odd().go()


def test_trapfault_handler_exception_reaches_the_caller():
    class Angry:
        def handle_exception(self, e):
            raise LookupError("from handler")

        @trapfault()
        def go(self):
            raise ValueError("original")

    with pytest.raises(LookupError, match="from handler") as info:
        Angry().go()
    assert isinstance(info.value.__context__, ValueError)


def test_trapfault_base_exceptions_pass_untouched():
    w = Worker()
    with pytest.raises(KeyboardInterrupt):
        w.default(KeyboardInterrupt())
    assert w.handled == []


def test_trapfault_non_text_method_fails_when_handling():
    decorator = trapfault(5)  # accepted here

    class C:
        go = decorator(lambda self: 1 / 0)
        ok = decorator(lambda self: "fine")

    assert C().ok() == "fine"
    with pytest.raises(TypeError):
        C().go()


def test_trapfault_names_and_documentation():
    assert Worker.default.__name__ == "wrapped"
    assert Worker().named.__name__ == "wrapped"
    assert trapfault().__name__ == "decorator"
    doc = trapfault_module.__doc__
    assert "handle_exception" in doc and "trapfault(method=\"handle_exception\")" in doc
    assert "This will be caught and handled by the handle_exception method" in doc


def test_trapfault_argument_shapes():
    assert trapfault(method="h").__name__ == "decorator"
    with pytest.raises(TypeError):
        trapfault("a", "b")
    with pytest.raises(TypeError):
        trapfault()(lambda self: 1, 2)
    with pytest.raises(TypeError):
        Worker.default()  # no instance


# ------------------------------------------------------------------ exception hooks

def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_faultnote_install_prints_nothing(capsys, monkeypatch):
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    assert faultnote.handle_global_exception(None) is None
    assert sys.excepthook is faultnote.handle_exception
    assert capsys.readouterr().out == ""


def test_faultnote_handle_exception_prints_one_line(capsys):
    assert faultnote.handle_exception(ValueError, ValueError("x"), None) is None
    assert capsys.readouterr().out == "Unhandled exception occurred: <class 'ValueError'> x\n"


def test_faultnote_hook_reports_an_uncaught_exception_in_a_child():
    child = run_child("""
        from korvantis.utils import faultnote
        faultnote.handle_global_exception(object())
        raise ValueError("x")
    """)
    assert child.returncode == 1
    assert child.stdout == "Unhandled exception occurred: <class 'ValueError'> x\n"
    assert "Traceback" not in child.stderr


def test_faultpost_hook_reports_an_uncaught_exception_in_a_child():
    child = run_child("""
        from korvantis.utils import faultpost
        faultpost.handle_global_exception(None)
        raise ValueError("x")
    """)
    assert child.returncode == 1
    assert child.stdout == (
        "handle\nHandling exception\n"
        "Unhandled exception occurred: <class 'ValueError'> x\n")
    assert "Traceback" not in child.stderr


def test_faultpost_handle_exception_prints_two_lines(capsys):
    faultpost = pytest.importorskip("korvantis.utils.faultpost")
    assert faultpost.handle_exception(ValueError, ValueError("x"), None) is None
    assert capsys.readouterr().out == (
        "Handling exception\nUnhandled exception occurred: <class 'ValueError'> x\n")
