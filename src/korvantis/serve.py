"""Serve one simulator over gRPC.

Command line::

    python -m korvantis.serve --sim module:Class [--port N] [--host H]
                              [--timeout S] [--historian] [--workers N]
                              [--allow-module-env-ids]

``--sim`` names the simulator class (a ``Worldbase`` subclass, or any class
whose instances offer its twelve operations) as ``module:Class``. The server
binds 127.0.0.1 unless ``--host`` says otherwise; ``--port 0`` (the default)
picks a free port. Once it serves, one line ``serving on HOST:PORT`` is printed
(and flushed) on standard output, so that a parent process can read the port:
it is the first line there. The server's exception hook (``faultpost``) is
installed right after it and prints its own line, ``handle``.

``--allow-module-env-ids`` lets the reference simulator (``Gymworld``) make
environment ids of the form ``module:Env``, for which gymnasium imports
``module`` on this host (refused by default); it sets the environment variable
``KORVANTIS_ALLOW_MODULE_ENV_IDS`` to ``1`` for the simulator, and to ``0``
without the option.

``--timeout`` (or the environment variable ``TIMEOUT`` when the option is not
given) is the period, in seconds, of the ``Quietwatch`` watchdog, which wakes
once per period: a whole period in which no call arrived ends the process with
status 1, even while a call that arrived earlier is still running (its client
gets ``UNAVAILABLE``). The timeout must therefore be longer than any stretch
without a new call arriving, the slowest ``Make`` or ``Step`` included. Without
either, the watchdog is off. ``--historian`` publishes a record of every
request and response to the local pub/sub sidecar (``Recordfeed``).

SIGTERM and SIGINT stop the host with exit status 0 within ``STOP_WAIT_S``
seconds of the signal (``STOP_WATCH_S`` when a call keeps the interpreter
lock), whatever its worker threads are doing. The calls in flight get
``STOP_GRACE_S`` seconds to finish and answer; gRPC then cancels the rest
(their clients get ``UNAVAILABLE``). An idle host, or one whose calls
all end by then, exits at once. When calls are still running inside the
simulator (or the package) ``STOP_WAIT_S`` seconds after the signal, sleeping,
spinning or blocked for good, the host logs one line naming how many calls and
which operations it leaves behind, and ends the process without waiting for
them (``os._exit``: standard output and error are flushed, but exit handlers do
not run, so records the historian has not yet published are lost). When gRPC's
own stop has not completed by then, it logs that instead and ends the same way.
A call that keeps the interpreter lock (one long C call, a native binding that
never releases it) keeps the host's main thread from running at all: then the
stop watch (``korvantis.hoststop``, a native thread woken by the signal through
``signal.set_wakeup_fd``) logs one line saying so and ends the process with
status 0 ``STOP_WATCH_S`` (3.25) seconds after the signal, without flushing
what Python still buffers. Measured from the signal to the end: 3.0-3.2 s
with calls left behind, 3.3 s with a call keeping the lock, under 1 s
otherwise. A host that ended everything in time exits normally, however long
its exit takes.

Bad settings are refused before anything is served, with one line on standard
error and exit status 2: a port outside 0-65535, an address that cannot be
bound (a port in use included: a second host never shares the port of a
running one), fewer than one worker, a timeout that is not a positive,
finite number, a ``--sim`` whose module or class cannot be found (not of the
form ``module:Class``, or its import or look-up raises ImportError,
AttributeError or ValueError), and a ``--sim`` that is not a class offering
the simulator's twelve operations. Any other error raised while the ``--sim``
module is imported (a RuntimeError, a SyntaxError), and any error of the
simulator's constructor, which runs before anything is served, ends the host
with exit status 1 and the traceback on standard error. So the exit status is
0 after SIGTERM or SIGINT, 1 from the watchdog or such an error, and 2 for a
refused setting. gRPC's own log lines are not shown unless the environment
asks for them (``GRPC_VERBOSITY``).

For tests, demos and benchmarks, :func:`start_server` builds and starts such a
server inside the calling process and returns it with its port.
"""

import argparse
import importlib
import logging
import math
import os
import signal
import socket
import sys
import threading
import time
from concurrent import futures

if __name__ == "__main__":
    # Read once, when gRPC's core starts: it must be set before the import.
    os.environ.setdefault("GRPC_VERBOSITY", "NONE")

import grpc

from korvantis import hoststop
from korvantis.utils import logger as logger_util

logger = logger_util.get_logger("korvantis.serve")  # also when run as __main__

DEFAULT_HOST = "127.0.0.1"
DEFAULT_WORKERS = 16
STOP_GRACE_S = 2.0   # for the calls in flight to finish
STOP_WAIT_S = 3.0    # for gRPC's stop to complete, counted from the signal
# When the stop watch ends a host whose main thread could not (something holds
# the interpreter lock), counted from the signal: enough later than STOP_WAIT_S
# that the main thread, when it can run at all, always ends the host first.
STOP_WATCH_S = STOP_WAIT_S + 0.25
# The simulator's operations, which Relaygate calls (Worldbase's abstract ones).
OPERATIONS = ("Make", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample", "Reset",
              "Step", "Close", "SetScenario", "GetScenario", "SetRenderMode", "GetRenderMode",
              "GetRender")
# Observations and actions of any size the message layer can hold (2 GiB):
# gRPC's own limits (4 MiB received by default) are lifted.
MESSAGE_SIZE_OPTIONS = [("grpc.max_send_message_length", -1),
                        ("grpc.max_receive_message_length", -1)]
# A second server on a port that one holds fails to bind instead of sharing
# it; messages of any size.
SERVER_OPTIONS = [("grpc.so_reuseport", 0)] + MESSAGE_SIZE_OPTIONS
# Read by the reference simulator when it is constructed (see --allow-module-env-ids).
ALLOW_MODULE_ENV_IDS = "KORVANTIS_ALLOW_MODULE_ENV_IDS"


class SettingError(ValueError):
    """A setting the host refuses before serving."""


class CallTracker(grpc.ServerInterceptor):
    """A server interceptor that knows which calls are inside the servicer.

    Each call's handler is wrapped so that the call counts from the moment its
    worker thread enters the servicer until it leaves it (a stream's until its
    last response). The host uses it at a stop to wait for the calls in flight
    and, past its deadline, to name those it leaves behind.
    """

    def __init__(self):
        self._changed = threading.Condition(threading.Lock())
        self._running = {}  # operation name -> calls inside it

    def _enter(self, name):
        with self._changed:
            self._running[name] = self._running.get(name, 0) + 1

    def _leave(self, name):
        with self._changed:
            left = self._running[name] - 1
            if left:
                self._running[name] = left
            else:
                del self._running[name]
                if not self._running:
                    self._changed.notify_all()

    def wait_idle(self, deadline):
        """Wait until no call is inside the servicer or ``deadline``
        (time.monotonic) has passed; return ``{operation: calls}`` of the
        calls still inside it then (empty when none is)."""
        with self._changed:
            while self._running:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                self._changed.wait(remaining)
            return dict(self._running)

    def intercept_service(self, continuation, handler_call_details):
        """Return the call's handler from ``continuation``, its behaviour
        wrapped so that the call counts while it runs (None stays None)."""
        handler = continuation(handler_call_details)
        if handler is None:
            return None
        name = handler_call_details.method.rpartition("/")[2]
        enter, leave = self._enter, self._leave
        if handler.unary_unary is not None:
            behavior = handler.unary_unary

            def unary_unary(request, context):
                enter(name)
                try:
                    return behavior(request, context)
                finally:
                    leave(name)

            return handler._replace(unary_unary=unary_unary)
        if handler.stream_stream is not None:
            behavior = handler.stream_stream

            def stream_stream(request_iterator, context):
                enter(name)
                try:
                    yield from behavior(request_iterator, context)
                finally:
                    leave(name)

            return handler._replace(stream_stream=stream_stream)
        return handler  # the API has no other kind of call


def load_class(spec):
    """Return the class named by ``"module:Class"``."""
    module_name, sep, class_name = spec.partition(":")
    if not sep or not module_name or not class_name:
        raise ValueError(f"expected module:Class, got {spec!r}")
    module = importlib.import_module(module_name)
    obj = module
    for part in class_name.split("."):
        obj = getattr(obj, part)
    return obj


def check_simulator_class(obj, spec):
    """Refuse (SettingError) anything but a class whose instances offer the
    simulator's twelve operations: a concrete Worldbase subclass or a class
    written to the same contract."""
    if not isinstance(obj, type):
        raise SettingError(f"--sim {spec} is not a class (it is {type(obj).__name__!r})")
    missing = [name for name in OPERATIONS if not callable(getattr(obj, name, None))]
    if missing:
        raise SettingError(f"--sim {spec} is not a simulator class: it lacks "
                           + ", ".join(missing))
    abstract = sorted(getattr(obj, "__abstractmethods__", ()))
    if abstract:
        raise SettingError(f"--sim {spec} is abstract: it does not implement "
                           + ", ".join(abstract))


def check_address(host, port):
    """Refuse (SettingError) an address that cannot be bound now, as gRPC
    binds it (SO_REUSEADDR, no SO_REUSEPORT), before anything is built."""
    address = _address(host, port)
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except (OSError, UnicodeError) as exc:
        raise SettingError(f"cannot listen on {address}: {exc}") from None
    for family, kind, proto, _, sockaddr in infos:
        with socket.socket(family, kind, proto) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(sockaddr)
            except OSError as exc:
                raise SettingError(f"cannot listen on {address}: {exc.strerror or exc}") from None


def parse_timeout(text):
    """The idle timeout from its text: None when empty or absent, an int when
    the text is a whole number, else a float."""
    if text is None:
        return None
    text = str(text).strip()
    if not text:
        return None
    try:
        return int(text)
    except ValueError:
        return float(text)


def _address(host, port):
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    return f"{host}:{port}"


def serve_servicer(servicer, host=DEFAULT_HOST, port=0, max_workers=DEFAULT_WORKERS,
                   interceptors=()):
    """Register ``servicer`` on a new gRPC server listening on ``host:port``
    (port 0: a free one) and start it. Returns ``(server, port)``."""
    from korvantis.proto.korvantis.v1 import main_pb2_grpc

    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=max_workers, thread_name_prefix="korvantis-serve"),
        interceptors=list(interceptors),
        options=SERVER_OPTIONS,
    )
    main_pb2_grpc.add_KorvantisServicer_to_server(servicer, server)
    try:
        bound = server.add_insecure_port(_address(host, port))
    except RuntimeError:
        bound = 0
    if not bound:
        raise SettingError(f"cannot listen on {_address(host, port)}: gRPC could not bind it")
    server.start()
    return server, bound


def start_server(sim_class, host=DEFAULT_HOST, port=0, historian=False, timeout=None,
                 max_workers=DEFAULT_WORKERS):
    """Serve ``sim_class`` through a ``Relaygate`` in this process.

    ``timeout`` other than None adds a ``Quietwatch`` with that idle timeout
    (which ends this whole process when it expires). Returns ``(server, port)``;
    the servicer is ``server.korvantis_servicer``. Stop it with
    ``server.stop(grace)``.
    """
    from korvantis.grpc.server.relaygate import Relaygate

    servicer = Relaygate(sim_class, historian)
    interceptors = []
    if timeout is not None:
        from korvantis.grpc.interceptors.quietwatch import Quietwatch

        interceptors.append(Quietwatch(timeout))
    server, bound = serve_servicer(servicer, host, port, max_workers, interceptors)
    server.korvantis_servicer = servicer
    return server, bound


def refuse(message):
    """One line on standard error; the host's exit status for bad settings."""
    print(f"korvantis.serve: {message}", file=sys.stderr, flush=True)
    return 2


# What --help adds after the options.
EPILOG = """\
The first line on standard output is "serving on HOST:PORT", flushed at once
(with --port 0, a parent reads it to learn the port). SIGTERM or SIGINT stops
the host.

exit status:
  0  stopped by SIGTERM or SIGINT
  1  ended by the watchdog (--timeout); or the simulator's module raised at
     import (other than ImportError, AttributeError or ValueError) or its
     constructor raised, with the traceback on standard error
  2  a setting refused before serving, with one line on standard error (a
     --sim module or class that cannot be found included)"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, not the usage text
        sys.exit(refuse(message))


def parse_args(argv=None):
    """Return the host's settings from ``argv`` (default: the command line) as an
    ``argparse.Namespace``, the idle timeout taken from ``TIMEOUT`` when ``--timeout`` is not
    given (None for none). A bad setting is refused with one line on standard error and
    ``SystemExit`` with status 2."""
    parser = _Parser(prog="python -m korvantis.serve",
                     description="Serve one simulator over gRPC.", epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="simulator class as module:Class")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default 0: a free one)")
    parser.add_argument("--timeout", default=None,
                        help="watchdog period in seconds: a whole period in which no call "
                             "arrives ends the host (status 1), even while an earlier call is "
                             "still running, so make it longer than any stretch without a new "
                             "call, the slowest Make or Step included (default: the TIMEOUT "
                             "environment variable; unset: no watchdog)")
    parser.add_argument("--historian", action="store_true",
                        help="publish request and response records to the pub/sub sidecar")
    parser.add_argument("--workers", type=int, default=DEFAULT_WORKERS,
                        help=f"gRPC worker threads (default {DEFAULT_WORKERS})")
    parser.add_argument("--allow-module-env-ids", action="store_true",
                        help="let the reference simulator (Gymworld) make environment ids of "
                             "the form module:Env, which import that module on this host "
                             "(default: refused; only registered ids are made)")
    args = parser.parse_args(argv)
    raw = args.timeout if args.timeout is not None else os.environ.get("TIMEOUT")
    try:
        args.timeout = parse_timeout(raw)
    except ValueError:
        parser.error(f"timeout must be a number of seconds, got {raw!r}")
    if args.timeout is not None and not (math.isfinite(args.timeout) and args.timeout > 0):
        parser.error(f"timeout must be a positive, finite number of seconds, got {raw!r}")
    if not 0 <= args.port <= 65535:
        parser.error(f"port must be between 0 and 65535, got {args.port}")
    if args.workers < 1:
        parser.error(f"--workers must be at least 1, got {args.workers}")
    return args


def stop_server(server, address, deadline, tracker, claim=lambda: True):
    """Stop ``server`` with the grace period, waiting for gRPC's stop and then
    for the calls ``tracker`` sees inside the servicer until ``deadline``
    (time.monotonic). Returns whether everything ended; when not, one log line
    says what is left behind. ``claim()`` is called before that line, or before
    returning True: when it returns False, the stop watch has taken the stop
    and is ending the process, and this writes nothing more and never returns."""
    done = server.stop(STOP_GRACE_S)
    stopped = done.wait(max(0.0, deadline - time.monotonic()))
    running = tracker.wait_idle(deadline)
    if not claim():
        _leave_the_stop_to_the_watch()
    if running:
        count = sum(running.values())
        operations = ", ".join(f"{name} x{calls}" for name, calls in sorted(running.items()))
        logger.log(f"The server on {address} still has {count} call{'s' if count != 1 else ''} "
                   f"running {STOP_WAIT_S:g} s after the stop signal ({operations}); "
                   f"exiting without waiting for them", ["grpc"])
        return False
    if not stopped:
        logger.log(f"The server on {address} did not stop within {STOP_WAIT_S:g} s; "
                   f"exiting without waiting for the calls it still holds", ["grpc"])
        return False
    return True


def _leave_the_stop_to_the_watch():
    # The stop watch has written its line and is calling _exit(0), which takes
    # it a moment; should it never get there (its write held), end anyway.
    time.sleep(1.0)
    os._exit(0)


def watch_stop(address):
    """Arm the stop watch (``korvantis.hoststop``) for the host serving on
    ``address``: a native thread that reads the stop signal from a pipe given
    to ``signal.set_wakeup_fd`` and, when the host has not claimed the stop
    ``STOP_WATCH_S`` seconds after the signal (something keeps the interpreter
    lock from the main thread), logs one line and ends the process with status
    0. Call it from the main thread, once, after installing the signal handlers."""
    quiet = not logging.getLogger(logger.name).isEnabledFor(logging.INFO)
    line = "" if quiet else (
        f"{logger.name}: [grpc] The server on {address} still has a call holding the "
        f"interpreter lock {STOP_WAIT_S:g} s after the stop signal; exiting without "
        f"waiting for it")
    read_end, write_end = os.pipe()  # both close-on-exec
    os.set_blocking(write_end, False)
    hoststop.arm(read_end, STOP_WATCH_S, line)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    # A child forked from the host shares the pipe: its own signals must not
    # reach the host's stop watch.
    os.register_at_fork(after_in_child=lambda: signal.set_wakeup_fd(-1))


def main(argv=None):
    """Run the host: load the ``--sim`` class, serve it through a ``Relaygate`` (with a
    ``Quietwatch``) until SIGTERM or SIGINT, and return the exit status: 0 after such a
    stop, 2 for a setting refused before serving (one line on standard error). The
    watchdog ends the process with status 1 after a whole period in which no call
    arrived. An error of the ``--sim`` module's import other than ImportError,
    AttributeError or ValueError, and any error of the simulator's constructor, is
    raised (run as ``-m``, the host prints its traceback and exits with status 1)."""
    args = parse_args(argv)
    try:
        sim_class = load_class(args.sim)
    except (ImportError, AttributeError, ValueError) as exc:
        return refuse(f"cannot load the simulator class {args.sim!r}: {exc}")
    try:
        check_simulator_class(sim_class, args.sim)
        check_address(args.host, args.port)
    except SettingError as exc:
        return refuse(exc)

    from korvantis.grpc.interceptors.quietwatch import Quietwatch
    from korvantis.grpc.server.relaygate import Relaygate
    from korvantis.utils import faultpost

    os.environ[ALLOW_MODULE_ENV_IDS] = "1" if args.allow_module_env_ids else "0"
    servicer = Relaygate(sim_class, args.historian)
    watchdog = Quietwatch(args.timeout)
    tracker = CallTracker()
    try:
        server, port = serve_servicer(servicer, args.host, args.port, args.workers,
                                      [watchdog, tracker])
    except SettingError as exc:  # taken between the check and the bind
        return refuse(exc)
    address = _address(args.host, port)

    stop = threading.Event()

    def request_stop(signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    watch_stop(address)

    logger.log(f"Serving {args.sim} on {address}", ["grpc"])
    print(f"serving on {address}", flush=True)
    # The exception hook prints its own line ("handle") when installed: after
    # the address, so that a parent reading one line learns the port.
    faultpost.handle_global_exception(None)
    sys.stdout.flush()
    while not stop.wait(0.5):
        pass
    signalled = hoststop.signal_time()  # the watch reads the signal at once; None if not yet
    deadline = (time.monotonic() if signalled is None else signalled) + STOP_WAIT_S
    logger.log(f"Stopping the server on {address}", ["grpc"])
    if not stop_server(server, address, deadline, tracker, hoststop.claim):
        # Interpreter exit would wait for the worker threads still held (the
        # executor joins its threads), however long they take: end here.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
