"""Acceptance checks of how the server modules declare their operations: the
Step handler's generator, parameter names and defaults as introspection sees
them, and the constructor's declared type."""

import inspect
import types

import pytest

from korvantis.grpc.interceptors.quietwatch import Quietwatch
from korvantis.grpc.server import relaygate
from korvantis.grpc.server.recordfeed import Recordfeed
from korvantis.grpc.server.relaygate import Relaygate
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.utils import faultpost
from korvantis.utils.serializer import Serializer

EMPTY = inspect.Parameter.empty


def test_step_returns_a_generator(tiny_world):
    gate = Relaygate(tiny_world)
    stream = gate.Step(iter([api.StepRequest(action=Serializer.serialize(1))]), None)
    assert isinstance(stream, types.GeneratorType)
    assert stream.send(None).reward == 1.0  # the generator protocol, beyond iteration


def test_step_stream_behaves_as_an_iterator_meanwhile(tiny_world):
    gate = Relaygate(tiny_world)
    stream = gate.Step(iter([api.StepRequest(action=Serializer.serialize(1))]), None)
    assert iter(stream) is stream
    assert [r.reward for r in stream] == [1.0]
    with pytest.raises(StopIteration):
        next(stream)


# operation, whether it is a method, parameters after self (name, default)
DECLARED = [
    (Relaygate.__init__, True, [("server_impl", EMPTY), ("enable_historian", False)]),
    (Relaygate.Make, True, [("req", EMPTY), ("_", EMPTY)]),
    (Relaygate.Step, True, [("req_it", EMPTY), ("_", EMPTY)]),
    (Relaygate._handle_log, True, [("attr", EMPTY), ("category", EMPTY), ("obj", EMPTY)]),
    (Recordfeed.__init__, True, [("is_enabled", True), ("sim_id", "unknown")]),
    (Recordfeed.set_enabled, True, [("is_enabled", EMPTY)]),
    (Recordfeed._log_stats, True, [("interval_s", 60)]),
    (Recordfeed._process_batch_items, True, [("items", EMPTY)]),
    (Recordfeed.add_item, True, [("item", EMPTY)]),
    (Quietwatch.__init__, True, [("timeout", 15)]),
    (Quietwatch.check_calls, True, [("timeout", 15)]),
    (Quietwatch.intercept_service, True, [("continuation", EMPTY),
                                          ("handler_call_details", EMPTY)]),
    (faultpost.handle_global_exception, False, [("grpc_client", EMPTY)]),
    (faultpost.handle_exception, False, [("exc_type", EMPTY), ("exc_value", EMPTY),
                                         ("exc_traceback", EMPTY)]),
]


@pytest.mark.parametrize("fn,is_method,params", DECLARED,
                         ids=["Relaygate.__init__", "Relaygate.Make", "Relaygate.Step",
                              "Relaygate._handle_log", "Recordfeed.__init__",
                              "Recordfeed.set_enabled", "Recordfeed._log_stats",
                              "Recordfeed._process_batch_items", "Recordfeed.add_item",
                              "Quietwatch.__init__", "Quietwatch.check_calls",
                              "Quietwatch.intercept_service", "handle_global_exception",
                              "handle_exception"])
def test_signature_is_introspectable(fn, is_method, params):
    sig = inspect.signature(fn)
    expected = ([("self", EMPTY)] if is_method else []) + params
    assert [(p.name, p.default) for p in sig.parameters.values()] == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in sig.parameters.values())


def test_server_impl_is_declared_as_t():
    assert Relaygate.__init__.__annotations__["server_impl"] in (relaygate.T, "T")


def test_defaults_take_effect_by_keyword(capsys):
    """Meanwhile: the declared names and defaults work in calls."""
    faultpost.handle_exception(exc_type=KeyError, exc_value=KeyError("k"), exc_traceback=None)
    assert capsys.readouterr().out == (
        "Handling exception\nUnhandled exception occurred: <class 'KeyError'> 'k'\n")
    feed = Recordfeed(is_enabled=False)
    assert (feed.is_enabled, feed.sim_id) == (False, "unknown")


def _named():
    from korvantis.grpc.server.memoboard import State
    from korvantis.grpc.server.worldbase import Worldbase

    return [
        (Worldbase.Make, "Worldbase.Make", "korvantis.grpc.server.worldbase"),
        (State.update, "State.update", "korvantis.grpc.server.memoboard"),
        (Relaygate.Make, "Relaygate.Make", "korvantis.grpc.server.relaygate"),
        (Relaygate._handle_log, "Relaygate._handle_log", "korvantis.grpc.server.relaygate"),
        (Recordfeed.add_item, "Recordfeed.add_item", "korvantis.grpc.server.recordfeed"),
        (Recordfeed._log_stats, "Recordfeed._log_stats", "korvantis.grpc.server.recordfeed"),
        (Quietwatch.check_calls, "Quietwatch.check_calls",
         "korvantis.grpc.interceptors.quietwatch"),
    ]


@pytest.mark.parametrize("fn,qualname,module", _named(), ids=[n[1] for n in _named()])
def test_operations_name_their_class_and_module(fn, qualname, module):
    assert (fn.__qualname__, fn.__module__) == (qualname, module)
