"""The handler of trapfault and the loggers of run and handle_grpc_errors run
as the body of an `except` block does: the caught exception is the one being
handled while they run, and the state of before is back afterwards."""

import logging
import sys

import pytest

from korvantis.decorators.trapfault import trapfault
from korvantis.grpc.client import simlink as simlink_module
from korvantis.grpc.client.simlink import handle_grpc_errors
from korvantis.utils import grpc as grpc_util


class Logger:
    def __init__(self, on_failure):
        self.on_failure = on_failure

    def log(self, *args):
        self.on_failure(args[0])


# Each caller gets `err` raised by the function it runs and `on_failure`
# called as its handler (trapfault) or logger (run, the gRPC wrapper).

def through_trapfault(monkeypatch, err, on_failure):
    class Job:
        def handle_exception(self, e):
            on_failure(e)

        go = trapfault()(lambda self: raising(err)())

    assert Job().go() is None


def through_run(monkeypatch, err, on_failure):
    monkeypatch.setattr(grpc_util, "logger", Logger(on_failure))
    with pytest.raises(type(err)) as info:  # run raises the failure again
        grpc_util.run(raising(err))
    assert info.value is err


def through_wrapper(monkeypatch, err, on_failure):
    monkeypatch.setattr(simlink_module, "logger", Logger(on_failure))
    assert handle_grpc_errors(raising(err))() is None


CALLERS = {"trapfault": through_trapfault, "run": through_run, "wrapper": through_wrapper}
callers = pytest.mark.parametrize("call", CALLERS.values(), ids=list(CALLERS))


def raising(exc):
    def func():
        raise exc
    return func


@callers
def test_the_failure_is_the_exception_being_handled(monkeypatch, call):
    err = ValueError("original")
    seen = []
    call(monkeypatch, err, lambda _: seen.append((sys.exc_info(), err.__traceback__)))
    (kind, value, tb), err_tb = seen[0]
    assert kind is ValueError and value is err
    assert tb is err_tb and tb is not None
    assert sys.exc_info() == (None, None, None)


@callers
def test_logging_exception_sees_the_failure(monkeypatch, call, caplog):
    err = KeyError("k")
    # Outside the package's own logger (which does not propagate), so the
    # record reaches the capturing handler with every pytest version.
    log = logging.getLogger("tests.handled")
    with caplog.at_level(logging.ERROR, logger="tests.handled"):
        call(monkeypatch, err, lambda _: log.exception("failed"))
    (record,) = caplog.records
    assert record.exc_info[1] is err


@callers
def test_the_outer_handled_exception_comes_back(monkeypatch, call):
    outer = LookupError("outer")
    err = ValueError("inner")
    seen = []
    try:
        raise outer
    except LookupError:
        call(monkeypatch, err, lambda _: seen.append(sys.exc_info()[1]))
        after = sys.exc_info()[1]
    assert seen == [err] and after is outer
    assert err.__context__ is outer  # chained when it was raised, as in Python


@callers
def test_an_error_of_the_handler_chains_the_failure_and_restores_the_state(monkeypatch, call):
    err = ValueError("original")

    def fail(_):
        raise RuntimeError("from handler")

    with pytest.raises(RuntimeError, match="from handler") as info:
        call(monkeypatch, err, fail)
    assert info.value.__context__ is err
    assert sys.exc_info() == (None, None, None)


@callers
def test_an_error_with_a_context_of_its_own_keeps_it(monkeypatch, call):
    err = ValueError("original")
    inner = KeyError("inner")

    def fail(_):
        try:
            raise inner
        except KeyError:
            raise RuntimeError("from handler")

    with pytest.raises(RuntimeError) as info:
        call(monkeypatch, err, fail)
    assert info.value.__context__ is inner
    assert inner.__context__ is err


@callers
def test_state_inside_a_generator_is_its_own(monkeypatch, call):
    # A generator keeps its own handled-exception slot: after the call, the
    # generator resumed outside any `except` block sees none.
    err = ValueError("inner")

    def gen():
        call(monkeypatch, err, lambda _: None)
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    g = gen()
    try:
        raise LookupError("outer")
    except LookupError as outer:
        assert next(g) is outer  # the outer block shows through while it runs
    assert next(g) is None


def test_bare_raise_in_a_trapfault_handler_raises_the_failure_again():
    err = ValueError("original")

    class Job:
        def handle_exception(self, e):
            raise

        @trapfault()
        def go(self):
            raise err

    with pytest.raises(ValueError) as info:
        Job().go()
    assert info.value is err
    assert sys.exc_info() == (None, None, None)


def test_a_non_text_handler_name_fails_while_handling():
    err = ValueError("original")

    class Job:
        @trapfault(3)
        def go(self):
            raise err

    with pytest.raises(TypeError, match="attribute name must be string, not 'int'") as info:
        Job().go()
    assert info.value.__context__ is err
