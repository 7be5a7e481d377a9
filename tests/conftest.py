"""Shared fixtures.

Tests import the installed package, never the source tree.
"""

import importlib
import os
import pathlib
import queue
import re
import subprocess
import sys
import tempfile
import threading

import pytest

# Many tests start child processes (subprocess.run / Popen: fork, then exec)
# from this process, which has gRPC servers and channels open. gRPC's fork
# handlers, on by default, make some children abort between fork and exec on
# grpcio 1.80 to 1.83 (SIGABRT after "epoll_wait error: Bad file descriptor").
# No test relies on those handlers: no test process uses gRPC in a forked
# child, so they are off here, set before anything imports grpc (which reads
# the setting once). Children inherit the setting.
os.environ["GRPC_ENABLE_FORK_SUPPORT"] = "0"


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


class Quiet:
    """Stands in for a module's `logger` and `telemetry` globals at once: one
    list of every call, in order."""

    def __init__(self):
        self.calls = []

    def log(self, *args):
        self.calls.append(("log",) + args)

    def track(self, *args):
        self.calls.append(("track",) + args)

    def set_user_id(self, *args):
        self.calls.append(("set_user_id",) + args)


@pytest.fixture
def quiet(monkeypatch):
    """Silences the logger and telemetry globals of the skill, agent and
    runtime modules; returns the recorders by module name."""
    recorders = {}
    for name in ("korvantis.agent.skill.skill", "korvantis.agent.agent", "korvantis.trainhost"):
        module = importlib.import_module(name)
        recorders[name] = Quiet()
        monkeypatch.setattr(module, "logger", recorders[name])
        monkeypatch.setattr(module, "telemetry", recorders[name])
    return recorders


# ---------------------------------------------------------------- the simulator host

SERVING = re.compile(r"^serving on (\S+):(\d+)$")


class HostProcess:
    """`python -m korvantis.serve ...` in a child process.

    `lines` receives the child's standard output line by line; `address` and
    `port` are set once the "serving on" line has been read. `unbuffered`
    False leaves the child's standard output block-buffered, as it is for a
    parent that does not ask otherwise: only what the host flushes arrives.
    """

    def __init__(self, args, env=None, unbuffered=True, cwd=None):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        child_env = dict(os.environ)
        child_env.update(env or {})
        child_env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            child_env["PYTHONUNBUFFERED"] = "1"
        self.proc = subprocess.Popen([sys.executable, "-m", "korvantis.serve", *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=child_env, cwd=cwd, text=True)
        self.lines = queue.Queue()
        self.stdout = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.address = self.port = None

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_serving(self, timeout=30):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no 'serving on' line; stderr:\n" + self.errors())
            if line is None:
                raise AssertionError("the host ended before serving; stderr:\n" + self.errors())
            self.stdout.append(line)
            match = SERVING.match(line)
            if match:
                self.address = f"{match.group(1)}:{match.group(2)}"
                self.port = int(match.group(2))
                return self.address

    def errors(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.stderr.close()


@pytest.fixture
def host_process():
    """`host_process(*args, env=None, unbuffered=True, cwd=None)` starts the
    simulator host as a child process (killed at teardown if still running)."""
    started = []

    def start(*args, env=None, unbuffered=True, cwd=None):
        started.append(HostProcess(list(args), env, unbuffered, cwd))
        return started[-1]

    yield start
    for host in started:
        host.stop()


# ---------------------------------------------------------------- README

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
_README_FILE = re.compile(r"# (\w+\.py)\n")


@pytest.fixture(scope="session")
def readme_python():
    """The README's Python examples as (snippets, files): `files` maps the
    name of each block whose first line is a comment naming a file
    (``# walk.py``) to the block's text; `snippets` joins the other blocks."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    files = {}
    snippets = []
    for block in blocks:
        named = _README_FILE.match(block)
        if named:
            assert named.group(1) not in files, f"two README blocks are {named.group(1)}"
            files[named.group(1)] = block
        else:
            snippets.append(block)
    return "\n".join(snippets), files


# ---------------------------------------------------------------- gymnasium lines
# The package works with gymnasium 0.29 and 1.x. Where the two lines differ in
# what a test sees, these say what the installed one does.

SPEC_KEYS = ("id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
             "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility",
             "kwargs")
# gymnasium 1.x's EnvSpec has no `autoreset` nor `apply_api_compatibility`;
# the spec writer gives a spec without them 0.29's values for a spec that
# leaves them unset.
SPEC_DEFAULTS = {"autoreset": False, "apply_api_compatibility": False}


@pytest.fixture(scope="session")
def gymnasium_version():
    """The installed gymnasium's (major, minor), e.g. (0, 29) or (1, 4)."""
    import gymnasium

    return tuple(int(part) for part in gymnasium.__version__.split(".")[:2])


@pytest.fixture(scope="session")
def spec_mapping():
    """``spec_mapping(spec)``: the ten-key mapping the spec writer makes of an
    `EnvSpec`, in its key order, read from the spec itself."""
    from gymnasium.envs.registration import EnvSpec

    def mapping(spec):
        return {key: getattr(spec, key, SPEC_DEFAULTS[key])
                if key in SPEC_DEFAULTS and not hasattr(EnvSpec, key) else getattr(spec, key)
                for key in SPEC_KEYS}

    return mapping


@pytest.fixture(scope="session")
def newest_env_id():
    """``newest_env_id("Taxi")``: the id of the newest version of that
    environment that the installed gymnasium registers (1.x renamed some:
    Taxi-v3 is Taxi-v4 there, CliffWalking-v0 is CliffWalking-v1)."""
    import gymnasium

    def newest(name):
        specs = [spec for spec in gymnasium.registry.values()
                 if spec.namespace is None and spec.name == name]
        assert specs, f"gymnasium {gymnasium.__version__} registers no {name}"
        return max(specs, key=lambda spec: -1 if spec.version is None else spec.version).id

    return newest


# ---------------------------------------------------------------- simulator server
# A loopback gRPC server hosting `Relaygate`, a `KorvantisStub` client, a small
# deterministic test simulator and a stand-in for the pub/sub sidecar.

import json as _json
import socket as _socket
import threading as _threading
import time as _time
from http.server import BaseHTTPRequestHandler as _BaseHandler
from http.server import ThreadingHTTPServer as _ThreadingHTTPServer


def _tiny_world_class():
    """A small deterministic simulator (a `Worldbase` subclass) that records
    every call as (operation, args) in `calls`.

    Observation: float32 [t, last action]; reward t as a float; terminated once
    t reaches 10; info {"t": t}. Reset answers ([0, 0], {"episode": n}).
    """
    import gymnasium as gym
    import numpy as np
    from gymnasium.envs.registration import EnvSpec

    from korvantis.grpc.server.worldbase import Worldbase

    class TinyWorld(Worldbase):
        def __init__(self):
            self.calls = []
            self.t = 0
            self.episodes = 0
            self.scenario = None
            self.render_mode = None

        def Make(self, env_id):
            self.calls.append(("Make", (env_id,)))
            return EnvSpec(id=env_id or "Tiny-v0", entry_point="tiny:TinyWorld",
                           max_episode_steps=10)

        def ObservationSpaceInfo(self):
            self.calls.append(("ObservationSpaceInfo", ()))
            return gym.spaces.Box(low=-10.0, high=10.0, shape=(2,), dtype=np.float32)

        def ActionSpaceInfo(self):
            self.calls.append(("ActionSpaceInfo", ()))
            return gym.spaces.Discrete(2)

        def ActionSpaceSample(self):
            self.calls.append(("ActionSpaceSample", ()))
            return np.int64(1)

        def Reset(self):
            self.calls.append(("Reset", ()))
            self.t = 0
            self.episodes += 1
            return np.zeros(2, dtype=np.float32), {"episode": self.episodes}

        def Step(self, action):
            self.calls.append(("Step", (action,)))
            self.t += 1
            observation = np.array([self.t, action], dtype=np.float32)
            return observation, float(self.t), self.t >= 10, False, {"t": self.t}

        def Close(self):
            self.calls.append(("Close", ()))

        def SetScenario(self, scenario):
            self.calls.append(("SetScenario", (scenario,)))
            self.scenario = scenario

        def GetScenario(self):
            self.calls.append(("GetScenario", ()))
            from korvantis.agent.scenario.scenario import Scenario

            if self.scenario is None:
                return Scenario({})
            return Scenario.from_proto(self.scenario)

        def SetRenderMode(self, render_mode):
            self.calls.append(("SetRenderMode", (render_mode,)))
            self.render_mode = render_mode

        def GetRenderMode(self):
            self.calls.append(("GetRenderMode", ()))
            return self.render_mode

        def GetRender(self):
            self.calls.append(("GetRender", ()))
            return np.arange(12, dtype=np.uint8).reshape(2, 2, 3)

        def operations(self):
            return [name for name, _ in self.calls]

    return TinyWorld


@pytest.fixture
def tiny_world():
    """The class of the small deterministic test simulator (`TinyWorld`)."""
    return _tiny_world_class()


class ServedSimulator:
    """One loopback server: `servicer` (the Relaygate), `sim` (its simulator
    object), `port`, `address` and `server`."""

    def __init__(self, server, servicer, port):
        self.server = server
        self.servicer = servicer
        self.port = port
        self.address = f"127.0.0.1:{port}"

    @property
    def sim(self):
        return self.servicer._server_impl


@pytest.fixture
def serve_simulator():
    """``serve_simulator(sim_class, historian=False, max_workers=16,
    interceptors=())`` serves a `Relaygate` for `sim_class` on 127.0.0.1 (a
    free port) and returns a `ServedSimulator`. Servers stop at teardown, and
    the publishers of their servicers are disabled."""
    from korvantis.grpc.server.relaygate import Relaygate
    from korvantis.serve import serve_servicer

    served = []

    def start(sim_class, historian=False, max_workers=16, interceptors=()):
        servicer = Relaygate(sim_class, historian)
        server, port = serve_servicer(servicer, "127.0.0.1", 0, max_workers, interceptors)
        served.append(ServedSimulator(server, servicer, port))
        return served[-1]

    yield start
    for s in served:
        s.server.stop(None)
        feed = s.servicer._recordfeed
        if getattr(feed, "thread", None) is not None:
            feed.set_enabled(False)


@pytest.fixture
def korvantis_stub():
    """``korvantis_stub(address)`` returns a `KorvantisStub` on an insecure
    channel to `address` (a `ServedSimulator` is taken too); channels close at
    teardown."""
    import grpc

    from korvantis.proto.korvantis.v1 import main_pb2_grpc
    from korvantis.serve import MESSAGE_SIZE_OPTIONS

    channels = []

    def connect(address):
        if isinstance(address, ServedSimulator):
            address = address.address
        channel = grpc.insecure_channel(address, options=MESSAGE_SIZE_OPTIONS)
        channels.append(channel)
        grpc.channel_ready_future(channel).result(timeout=10)
        return main_pb2_grpc.KorvantisStub(channel)

    yield connect
    for channel in channels:
        channel.close()


class Sidecar:
    """A loopback HTTP server standing in for the pub/sub sidecar.

    Records every request as a dict (method, path, headers, body, json,
    received) in `requests`; answers with `status` after `delay` seconds
    (both settable at any time). `entries()` lists the entries of every
    bulk-publish body in arrival order.
    """

    def __init__(self):
        self.status = 200
        self.delay = 0.0
        self.requests = []
        self._lock = _threading.Lock()
        self._arrived = _threading.Condition(self._lock)
        sidecar = self

        class Handler(_BaseHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                try:
                    parsed = _json.loads(body)
                except ValueError:
                    parsed = None
                record = {"method": "POST", "path": self.path, "headers": dict(self.headers),
                          "body": body, "json": parsed, "received": _time.monotonic()}
                with sidecar._arrived:
                    sidecar.requests.append(record)
                    sidecar._arrived.notify_all()
                if sidecar.delay:
                    _time.sleep(sidecar.delay)
                self.send_response(sidecar.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = _ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = _threading.Thread(target=self._server.serve_forever,
                                         kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def entries(self):
        with self._lock:
            return [e for r in self.requests if isinstance(r["json"], list) for e in r["json"]]

    def wait_for_entries(self, count, timeout=10.0):
        """Wait until at least `count` entries have arrived; returns them."""
        deadline = _time.monotonic() + timeout
        with self._arrived:
            while True:
                n = sum(len(r["json"]) for r in self.requests if isinstance(r["json"], list))
                remaining = deadline - _time.monotonic()
                if n >= count or remaining <= 0:
                    break
                self._arrived.wait(remaining)
        return self.entries()

    def wait_for_requests(self, count, timeout=10.0):
        deadline = _time.monotonic() + timeout
        with self._arrived:
            while len(self.requests) < count:
                remaining = deadline - _time.monotonic()
                if remaining <= 0:
                    break
                self._arrived.wait(remaining)
            return list(self.requests)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def sidecar(monkeypatch):
    """A running `Sidecar`; `DAPR_HTTP_PORT` points at it for publishers built
    during the test."""
    stand_in = Sidecar()
    monkeypatch.setenv("DAPR_HTTP_PORT", str(stand_in.port))
    yield stand_in
    stand_in.close()


@pytest.fixture
def no_sidecar(monkeypatch):
    """Points `DAPR_HTTP_PORT` at a loopback port nobody listens on (one just
    released); returns the port."""
    with _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("DAPR_HTTP_PORT", str(port))
    return port
