"""run, trapfault and faultnote: call-time lookups, handlers found afresh at
each call, and the exception that is being handled while logging or handing
a failure on."""

import sys

import grpc
import pytest

from korvantis.decorators.trapfault import trapfault
from korvantis.utils import faultnote
from korvantis.utils import grpc as grpc_util


def test_handle_global_exception_installs_the_module_attribute_of_the_moment(monkeypatch,
                                                                               capsys):
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)

    def replacement(*args):
        pass

    monkeypatch.setattr(faultnote, "handle_exception", replacement)
    faultnote.handle_global_exception(None)
    assert sys.excepthook is replacement
    assert capsys.readouterr() == ("", "")


def test_handle_exception_with_a_real_traceback_prints_no_traceback(capsys):
    try:
        raise KeyError("key")
    except KeyError as exc:
        info = sys.exc_info()
    assert faultnote.handle_exception(*info) is None
    out, err = capsys.readouterr()
    assert out == "Unhandled exception occurred: <class 'KeyError'> 'key'\n" and err == ""


def test_handle_exception_prints_three_values_with_default_separator_and_end(monkeypatch):
    import builtins

    printed = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: printed.append((a, k)))
    err = ValueError("x")
    faultnote.handle_exception(ValueError, err, None)
    assert printed == [(("Unhandled exception occurred:", ValueError, err), {})]


def test_run_gives_the_rpc_error_text_and_the_very_object(record_log):
    log = record_log("korvantis.utils.grpc")

    class NotFound(grpc.RpcError):
        def code(self):
            return grpc.StatusCode.NOT_FOUND

        def details(self):
            return None

    err = NotFound()

    def raiser(*args, **kwargs):
        raise err

    with pytest.raises(NotFound) as info:
        grpc_util.run(raiser, 1, key=2)
    assert info.value is err
    assert log.calls == [("StatusCode.NOT_FOUND: None",)]


def test_run_keyword_method_is_consumed_and_other_keywords_pass():
    seen = []

    def target(*args, **kwargs):
        seen.append((args, kwargs))

    grpc_util.run(method=target, args=1, kwargs=2, func=3)
    assert seen == [((), {"args": 1, "kwargs": 2, "func": 3})]
    with pytest.raises(TypeError):
        grpc_util.run(target, method=target)


# ------------------------------------------------------------------ trapfault

def test_trapfault_finds_the_handler_afresh_at_each_call():
    class Job:
        @trapfault("late_handler")
        def go(self):
            raise ValueError("v")

    job = Job()
    with pytest.raises(ValueError):
        job.go()
    received = []
    job.late_handler = received.append  # an instance attribute counts too
    assert job.go() is None
    assert [str(e) for e in received] == ["v"]
    del job.late_handler
    with pytest.raises(ValueError):
        job.go()


def test_one_trapfault_decorator_serves_several_methods():
    decorate = trapfault("on_error")

    class Job:
        def __init__(self):
            self.errors = []

        def on_error(self, e):
            self.errors.append(str(e))

        first = decorate(lambda self: 1 / 0)
        second = decorate(lambda self, x: x)

    job = Job()
    assert job.first() is None and job.second(5) == 5
    assert job.errors == ["division by zero"]


def test_trapfault_handler_runs_while_the_exception_is_being_handled():
    seen = []

    class Job:
        def handle_exception(self, e):
            seen.append(sys.exc_info()[1] is e)
            raise  # hand the original failure on after noting it

        @trapfault()
        def go(self):
            raise ValueError("original")

    with pytest.raises(ValueError, match="original"):
        Job().go()
    assert seen == [True]


def test_run_logs_while_the_failure_is_being_handled(monkeypatch):
    err = ValueError("seen")
    current = []

    class Recorder:
        def log(self, *args):
            current.append(sys.exc_info()[1])

    monkeypatch.setattr(grpc_util, "logger", Recorder())

    def raiser():
        raise err

    with pytest.raises(ValueError):
        grpc_util.run(raiser)
    assert current == [err]
