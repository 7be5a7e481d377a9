"""Serve one simulator over gRPC.

Command line::

    python -m korvantis.serve --sim module:Class [--port N] [--host H]
                              [--timeout S] [--historian] [--workers N]

``--sim`` names the simulator class (a ``Worldbase`` subclass, or any class
whose instances offer its twelve operations) as ``module:Class``. The server
binds 127.0.0.1 unless ``--host`` says otherwise; ``--port 0`` (the default)
picks a free port. Once it serves, one line ``serving on HOST:PORT`` is printed
(and flushed) on standard output, so that a parent process can read the port.

``--timeout`` (or the environment variable ``TIMEOUT`` when the option is not
given) is the idle timeout of the ``Quietwatch`` interceptor: a whole period
without a call ends the process with status 1. Without either, the watchdog is
off. ``--historian`` publishes a record of every request and response to the
local pub/sub sidecar (``Recordfeed``). SIGTERM and SIGINT stop the server
cleanly (exit status 0).

For tests, demos and benchmarks, :func:`start_server` builds and starts such a
server inside the calling process and returns it with its port.
"""

import argparse
import importlib
import os
import signal
import sys
import threading
from concurrent import futures

import grpc

from korvantis.utils import logger as logger_util

logger = logger_util.get_logger("korvantis.serve")  # also when run as __main__

DEFAULT_HOST = "127.0.0.1"
DEFAULT_WORKERS = 16
STOP_GRACE_S = 2.0
# Observations and actions of any size the message layer can hold (2 GiB):
# gRPC's own limits (4 MiB received by default) are lifted.
MESSAGE_SIZE_OPTIONS = [("grpc.max_send_message_length", -1),
                        ("grpc.max_receive_message_length", -1)]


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
        options=MESSAGE_SIZE_OPTIONS,
    )
    main_pb2_grpc.add_KorvantisServicer_to_server(servicer, server)
    bound = server.add_insecure_port(_address(host, port))
    if not bound:
        raise RuntimeError(f"could not listen on {_address(host, port)}")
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


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="python -m korvantis.serve",
                                     description="Serve one simulator over gRPC.")
    parser.add_argument("--sim", required=True, help="simulator class as module:Class")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default 0: a free one)")
    parser.add_argument("--timeout", default=None,
                        help="idle timeout in seconds (default: the TIMEOUT environment variable; "
                             "unset: no idle timeout)")
    parser.add_argument("--historian", action="store_true",
                        help="publish request and response records to the pub/sub sidecar")
    parser.add_argument("--workers", type=int, default=DEFAULT_WORKERS,
                        help=f"gRPC worker threads (default {DEFAULT_WORKERS})")
    args = parser.parse_args(argv)
    raw = args.timeout if args.timeout is not None else os.environ.get("TIMEOUT")
    try:
        args.timeout = parse_timeout(raw)
    except ValueError:
        parser.error(f"timeout must be a number of seconds, got {raw!r}")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        sim_class = load_class(args.sim)
    except (ImportError, AttributeError, ValueError) as exc:
        print(f"korvantis.serve: cannot load the simulator class {args.sim!r}: {exc}",
              file=sys.stderr)
        return 2

    from korvantis.grpc.interceptors.quietwatch import Quietwatch
    from korvantis.grpc.server.relaygate import Relaygate
    from korvantis.utils import faultpost

    faultpost.handle_global_exception(None)
    servicer = Relaygate(sim_class, args.historian)
    watchdog = Quietwatch(args.timeout)
    server, port = serve_servicer(servicer, args.host, args.port, args.workers, [watchdog])
    address = _address(args.host, port)

    stop = threading.Event()

    def request_stop(signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    logger.log(f"Serving {args.sim} on {address}", ["grpc"])
    print(f"serving on {address}", flush=True)
    while not stop.wait(0.5):
        pass
    logger.log(f"Stopping the server on {address}", ["grpc"])
    server.stop(STOP_GRACE_S).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
