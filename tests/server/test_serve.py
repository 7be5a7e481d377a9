"""The simulator host `korvantis.serve` and the reference simulator `Gymworld`."""

import importlib.util
import os
import re
import sys
import signal
import socket

import grpc
import numpy as np
import pytest

from korvantis import serve
from korvantis.examples.gymworld import Gymworld
from korvantis.grpc.server.relaygate import Relaygate
from korvantis.grpc.server.worldbase import Worldbase
from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.proto.korvantis.v1 import main_pb2_grpc
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer

GYMWORLD = "korvantis.examples.gymworld:Gymworld"
S = Serializer.serialize
D = Deserializer.deserialize


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- command line


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_host_serves_and_stops_on_signal(host_process, sig):
    host = host_process("--sim", GYMWORLD)
    address = host.wait_serving()
    assert address.startswith("127.0.0.1:") and host.port > 0
    assert host.stdout == [f"serving on {address}"]
    with grpc.insecure_channel(address) as channel:
        stub = main_pb2_grpc.KorvantisStub(channel)
        spec = D(stub.Make(api.MakeRequest(runId="r", envId=""), timeout=30).spec)
        assert spec["id"] == "CartPole-v1"
    host.proc.send_signal(sig)
    assert host.wait(timeout=20) == 0
    errors = host.errors()
    assert f"Serving {GYMWORLD} on {address}" in errors
    assert "Quietwatch disabled as timeout was not set" in errors


def test_first_line_read_by_a_parent_is_the_address(host_process):
    """A parent that reads one line of the host's (block-buffered) standard
    output learns the port; the exception hook's line comes after it."""
    host = host_process("--sim", GYMWORLD, "--port", "0", unbuffered=False)
    first = host.lines.get(timeout=30)
    match = re.fullmatch(r"serving on 127\.0\.0\.1:(\d+)", first or "")
    assert match, (first, host.errors())
    port = int(match.group(1))
    assert port > 0
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = main_pb2_grpc.KorvantisStub(channel)
        spec = D(stub.Make(api.MakeRequest(runId="r", envId=""), timeout=30).spec)
    assert spec["id"] == "CartPole-v1"
    assert host.lines.get(timeout=30) == "handle"


def test_host_on_a_given_port(host_process):
    port = free_port()
    host = host_process("--sim", GYMWORLD, "--port", str(port), "--host", "127.0.0.1")
    assert host.wait_serving() == f"127.0.0.1:{port}"


@pytest.mark.parametrize("sim", ["no_colon", "korvantis.nonexistent:Sim",
                                 "korvantis.examples.gymworld:Missing"])
def test_host_rejects_a_bad_simulator_name(host_process, sim):
    host = host_process("--sim", sim)
    assert host.wait(timeout=30) == 2
    assert "cannot load the simulator class" in host.errors()


def test_help_tells_the_first_line_the_stop_and_the_exit_statuses():
    import subprocess

    proc = subprocess.run([sys.executable, "-m", "korvantis.serve", "--help"],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    text = " ".join(proc.stdout.split())  # argparse wraps the options' help to the terminal
    for fact in [
        'The first line on standard output is "serving on HOST:PORT", flushed at once',
        "SIGTERM or SIGINT stops the host.",
        "a whole period in which no call arrives ends the host (status 1), even while an "
        "earlier call is still running",
        "exit status: 0 stopped by SIGTERM or SIGINT",
        "1 ended by the watchdog (--timeout); or the simulator's module raised at import "
        "(other than ImportError, AttributeError or ValueError) or its constructor raised, "
        "with the traceback on standard error",
        "2 a setting refused before serving, with one line on standard error",
    ]:
        assert fact in text, fact


# A simulator module that fails as KV_FAIL says: at its import, or in the
# constructor of its class Sim.
FAILING_MODULE = """\
import builtins, os
from korvantis.examples.gymworld import Gymworld

WHERE, ERROR = os.environ["KV_FAIL"].split(":")
if WHERE == "import":
    if ERROR == "SyntaxError":
        exec("def broken(:")
    raise getattr(builtins, ERROR)("failed at import")


class Sim(Gymworld):
    def __init__(self):
        raise getattr(builtins, ERROR)("failed in the constructor")
"""

# Each failure of the simulator's module or constructor: the status, and the
# last line of standard error (a refusal's one line, or a traceback's last).
SIM_FAILURES = [
    ("import:RuntimeError", 1, "RuntimeError: failed at import"),
    ("import:SyntaxError", 1, "SyntaxError: invalid syntax"),
    ("import:KeyError", 1, "KeyError: 'failed at import'"),
    ("init:RuntimeError", 1, "RuntimeError: failed in the constructor"),
    ("init:ValueError", 1, "ValueError: failed in the constructor"),
    ("init:ImportError", 1, "ImportError: failed in the constructor"),
    ("import:ImportError", 2, "korvantis.serve: cannot load the simulator class 'kv_failing:Sim': "
     "failed at import"),
    ("import:ValueError", 2, "korvantis.serve: cannot load the simulator class 'kv_failing:Sim': "
     "failed at import"),
    ("import:AttributeError", 2, "korvantis.serve: cannot load the simulator class "
     "'kv_failing:Sim': failed at import"),
]


@pytest.fixture(scope="module")
def sim_failures(tmp_path_factory):
    """Every case of SIM_FAILURES run at once: [(status, stdout, stderr)]."""
    import subprocess
    from concurrent.futures import ThreadPoolExecutor

    folder = tmp_path_factory.mktemp("failing")
    (folder / "kv_failing.py").write_text(FAILING_MODULE)
    path = os.pathsep.join([str(folder)] + [p for p in [os.environ.get("PYTHONPATH")] if p])

    def run(case):
        env = dict(os.environ, KV_FAIL=case[0], PYTHONPATH=path)
        proc = subprocess.run([sys.executable, "-m", "korvantis.serve", "--sim", "kv_failing:Sim"],
                              capture_output=True, text=True, timeout=60, env=env)
        return proc.returncode, proc.stdout, proc.stderr

    with ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(run, SIM_FAILURES))


@pytest.mark.parametrize("index", range(len(SIM_FAILURES)),
                         ids=[case for case, _, _ in SIM_FAILURES])
def test_a_failing_simulator_module_or_constructor(sim_failures, index):
    """An error of the module's import or of the constructor ends the host
    before it serves: with its traceback and status 1, except what the
    class's look-up refuses in one line (ImportError, AttributeError,
    ValueError of the import), with status 2."""
    _, status, last = SIM_FAILURES[index]
    got_status, out, err = sim_failures[index]
    assert (got_status, out, err.splitlines()[-1]) == (status, "", last), err
    if status == 1:
        assert "Traceback (most recent call last):" in err and "kv_failing.py" in err, err
    else:
        assert err == last + "\n"


# Each bad setting: refused before anything is served, with one line on
# standard error and status 2. A port held by another program is filled in by
# the fixture; 192.0.2.1 (a documentation address) is bound by nobody here.
REFUSED = [
    (["--port", "70000"], "port must be between 0 and 65535, got 70000"),
    (["--port", "-1"], "port must be between 0 and 65535, got -1"),
    (["--port", "HELD"], "cannot listen on 127.0.0.1:HELD: Address already in use"),
    (["--host", "192.0.2.1"], "cannot listen on 192.0.2.1:0: Cannot assign requested address"),
    (["--workers", "0"], "--workers must be at least 1, got 0"),
    (["--timeout", "-5"], "timeout must be a positive, finite number of seconds, got '-5'"),
    (["--timeout", "0"], "timeout must be a positive, finite number of seconds, got '0'"),
    (["--timeout", "nan"], "timeout must be a positive, finite number of seconds, got 'nan'"),
    (["--timeout", "inf"], "timeout must be a positive, finite number of seconds, got 'inf'"),
    (["--timeout", "soon"], "timeout must be a number of seconds, got 'soon'"),
    (["--sim", "json:JSONDecoder"], "--sim json:JSONDecoder is not a simulator class: it lacks "
     "Make, ObservationSpaceInfo, ActionSpaceInfo, ActionSpaceSample, Reset, Step, Close, "
     "SetScenario, GetScenario, SetRenderMode, GetRenderMode, GetRender"),
    (["--sim", "json:dumps"], "--sim json:dumps is not a class (it is 'function')"),
    (["--sim", "korvantis.grpc.server.worldbase:Worldbase"],
     "--sim korvantis.grpc.server.worldbase:Worldbase is abstract: it does not implement "
     "ActionSpaceInfo, ActionSpaceSample, Close, GetRender, GetRenderMode, GetScenario, Make, "
     "ObservationSpaceInfo, Reset, SetRenderMode, SetScenario, Step"),
]


@pytest.fixture(scope="module")
def refusals():
    """Every case of REFUSED run at once: {index: (status, stdout, stderr)}."""
    import subprocess
    import sys
    from concurrent.futures import ThreadPoolExecutor

    with socket.socket() as held:  # another program's listening socket
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = str(held.getsockname()[1])

        def run(case):
            args = [a.replace("HELD", port) for a in case[0]]
            if "--sim" not in args:
                args = ["--sim", GYMWORLD, *args]
            proc = subprocess.run([sys.executable, "-m", "korvantis.serve", *args],
                                  capture_output=True, text=True, timeout=60)
            return proc.returncode, proc.stdout, proc.stderr, case[1].replace("HELD", port)

        with ThreadPoolExecutor(max_workers=8) as pool:
            return list(pool.map(run, REFUSED))


@pytest.mark.parametrize("index", range(len(REFUSED)),
                         ids=[" ".join(args) for args, _ in REFUSED])
def test_host_refuses_a_bad_setting_in_one_line(refusals, index):
    status, out, err, line = refusals[index]
    assert (status, out, err) == (2, "", f"korvantis.serve: {line}\n")


def test_a_second_host_on_the_same_port_fails_while_the_first_answers(host_process):
    first = host_process("--sim", GYMWORLD)
    address = first.wait_serving()
    second = host_process("--sim", GYMWORLD, "--port", str(first.port))
    assert second.wait(timeout=30) == 2
    assert second.errors() == (f"korvantis.serve: cannot listen on {address}: "
                               "Address already in use\n")
    with grpc.insecure_channel(address) as channel:
        stub = main_pb2_grpc.KorvantisStub(channel)
        assert D(stub.ActionSpaceInfo(api.ActionSpaceInfoRequest(), timeout=30).result).n == 2
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait(timeout=20) == 0


def test_host_ends_after_sigterm_whatever_grpc_holds(host_process):
    """Streams whose bytes do not parse leave gRPC's workers held and its
    stop never completes: the host still ends, within its bounded wait."""
    import time

    host = host_process("--sim", GYMWORLD, "--workers", "4")
    address = host.wait_serving()
    with grpc.insecure_channel(address) as channel:
        step = channel.stream_stream("/korvantis.v1.Korvantis/Step",
                                     request_serializer=lambda b: b,
                                     response_deserializer=lambda b: b)
        for _ in range(60):
            with pytest.raises(grpc.RpcError):
                list(step(iter([b"\xff\xff\xff"]), timeout=5))
    started = time.monotonic()
    host.proc.send_signal(signal.SIGTERM)
    assert host.wait(timeout=20) == 0
    assert time.monotonic() - started < serve.STOP_WAIT_S + 2
    assert (f"The server on {address} did not stop within {serve.STOP_WAIT_S:g} s; exiting "
            "without waiting for the calls it still holds") in host.errors()


# A simulator whose Step, Reset or Close is held:
# KV_HOLD="<operation>:<how>:<seconds>[,<operation>:<how>:<seconds>...]" with
# how one of sleep, spin (busy, holding the GIL between switches), block (never
# returns) or gil (one long C call that holds the GIL throughout: sum(range(N))
# takes minutes). Each held call appends a line to KV_HOLD_TRACE when it enters.
HELD_WORLD = """
import os, threading, time
from korvantis.examples.gymworld import Gymworld

HOLDS = {}
for entry in os.environ["KV_HOLD"].split(","):
    operation, how, seconds = entry.split(":")
    HOLDS[operation] = (how, float(seconds))


def hold(operation):
    if operation not in HOLDS:
        return
    how, seconds = HOLDS[operation]
    with open(os.environ["KV_HOLD_TRACE"], "a") as trace:
        trace.write(operation + "\\n")
    if how == "sleep":
        time.sleep(seconds)
    elif how == "spin":
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass
    elif how == "gil":
        sum(range(4 * 10**9))
    else:
        threading.Event().wait()


class HeldWorld(Gymworld):
    def Reset(self):
        hold("Reset")
        return super().Reset()

    def Step(self, action):
        hold("Step")
        return super().Step(action)

    def Close(self):
        hold("Close")
        return super().Close()
"""


@pytest.fixture
def held_host(host_process, tmp_path):
    """`held_host(hold, *args)` starts a host serving HeldWorld held as `hold`
    says, with the further command-line `args`; returns the host and the trace
    file its held calls write."""
    (tmp_path / "kv_held.py").write_text(HELD_WORLD)
    trace = tmp_path / "trace"

    def start(hold, *args):
        path = os.pathsep.join([str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
        host = host_process("--sim", "kv_held:HeldWorld", *args,
                            env={"KV_HOLD": hold, "KV_HOLD_TRACE": str(trace), "PYTHONPATH": path})
        host.wait_serving()
        return host, trace

    return start


def call_in_thread(address, operation, results):
    """Start one call on its own channel, on a daemon thread: Step (after a
    Reset) or a unary operation; its answer (or the RpcError) goes to
    `results`."""
    import threading

    def run():
        with grpc.insecure_channel(address) as channel:
            stub = main_pb2_grpc.KorvantisStub(channel)
            try:
                if operation == "Step":
                    stub.Reset(api.ResetRequest(), timeout=60)
                    request = api.StepRequest(action=S(np.int64(0)))
                    results.append(list(stub.Step(iter([request]), timeout=60)))
                else:
                    request = getattr(api, f"{operation}Request")()
                    results.append(getattr(stub, operation)(request, timeout=60))
            except grpc.RpcError as exc:
                results.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


LOG_STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} "  # the logger's time, local


def stop_lines(host):
    """The lines on the host's standard error after its "Serving" line, each
    without the logger's timestamp."""
    lines = host.errors().splitlines()
    serving = next(i for i, line in enumerate(lines) if "[grpc] Serving " in line)
    return [re.sub("^" + LOG_STAMP, "", line) for line in lines[serving + 1:]]


def wait_for_lines(path, count, timeout=30):
    import time

    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists() and len(path.read_text().splitlines()) >= count:
            return
        time.sleep(0.02)
    raise AssertionError(f"fewer than {count} calls entered the simulator")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("hold", ["Step:sleep:20", "Step:spin:20", "Reset:block:0"],
                         ids=["step-sleeps", "step-spins", "reset-never-returns"])
def test_host_stops_on_a_signal_whatever_its_simulator_is_doing(held_host, hold, sig):
    """Calls held inside the simulator past the stop's deadline are left
    behind: one log line names them, and the host exits with status 0."""
    import time

    operation = hold.split(":")[0]
    host, trace = held_host(hold)
    results = []
    for _ in range(3):
        call_in_thread(host.address, operation, results)
    wait_for_lines(trace, 3)
    started = time.monotonic()
    host.proc.send_signal(sig)
    assert host.wait(timeout=30) == 0
    elapsed = time.monotonic() - started
    assert elapsed < serve.STOP_WAIT_S + 2, elapsed
    # The host's own stop wins over the stop watch whenever its main thread can run.
    assert stop_lines(host) == [
        f"korvantis.serve: [grpc] Stopping the server on {host.address}",
        f"korvantis.serve: [grpc] The server on {host.address} still has 3 calls running "
        f"{serve.STOP_WAIT_S:g} s after the stop signal ({operation} x3); "
        "exiting without waiting for them"]
    assert list(iter(host.lines.get, None)) == ["handle"]  # nothing more on standard output


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("hold, calls", [
    ("Step:gil:0", [("Step", 1)]),
    ("Reset:sleep:20,Close:gil:0", [("Reset", 2), ("Close", 1)]),
], ids=["step-holds-the-gil", "close-holds-the-gil-resets-sleep"])
def test_host_stops_on_a_signal_while_a_call_holds_the_gil(held_host, hold, calls, sig):
    """A call inside one long C call that keeps the GIL holds the host's main
    thread back from noticing the signal: the stop watch ends the host at its
    deadline, with its own line, and nothing else is written."""
    import time

    host, trace = held_host(hold)
    results = []
    entered = 0
    for operation, count in calls:
        for _ in range(count):
            call_in_thread(host.address, operation, results)
        entered += count
        wait_for_lines(trace, entered)
    time.sleep(0.2)  # the last call's C call runs by now
    started = time.monotonic()
    host.proc.send_signal(sig)
    assert host.wait(timeout=30) == 0
    elapsed = time.monotonic() - started
    assert serve.STOP_WAIT_S < elapsed < serve.STOP_WATCH_S + 2, elapsed
    line = (f"korvantis.serve: [grpc] The server on {host.address} still has a call holding "
            f"the interpreter lock {serve.STOP_WAIT_S:g} s after the stop signal; exiting "
            "without waiting for it")
    assert stop_lines(host) == [line]
    assert re.fullmatch(LOG_STAMP + re.escape(line), host.errors().splitlines()[-1])
    assert list(iter(host.lines.get, None)) == ["handle"]  # nothing more on standard output


# Slows the interpreter's exit: an object of a module global whose __del__
# sleeps past the stop watch's deadline, then writes "finalized".
SLOW_EXIT = """
import os as _os
import time as _time

class _SlowExit:
    def __del__(self, sleep=_time.sleep, write=_os.write):
        sleep(4.5)
        write(2, b"finalized\\n")

_slow_exit = _SlowExit()
"""


def test_a_slow_exit_after_a_stop_in_time_is_not_cut_short(host_process, tmp_path):
    """The host claims the stop once everything has ended: its interpreter
    exit may then take longer than the stop watch's deadline."""
    (tmp_path / "sitecustomize.py").write_text(SLOW_EXIT)
    path = os.pathsep.join([str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    host = host_process("--sim", GYMWORLD, env={"PYTHONPATH": path})
    host.wait_serving()
    host.proc.send_signal(signal.SIGTERM)
    assert host.wait(timeout=30) == 0
    assert stop_lines(host) == [f"korvantis.serve: [grpc] Stopping the server on {host.address}",
                                "finalized"]


def test_a_signal_to_a_forked_child_does_not_reach_the_hosts_stop_watch(tmp_path):
    """A child forked from the host shares the stop watch's pipe but not its
    wakeup descriptor: its own SIGTERM does not start the host's stop."""
    import subprocess

    child = """
import os, signal, time
from korvantis import hoststop, serve

signal.signal(signal.SIGTERM, lambda *_: None)
serve.watch_stop("127.0.0.1:1")
pid = os.fork()
if pid == 0:
    os.kill(os.getpid(), signal.SIGTERM)
    os._exit(0)
os.waitpid(pid, 0)
time.sleep(0.3)
print(hoststop.signal_time())
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(0.3)
print(hoststop.signal_time() is not None, hoststop.claim())
"""
    # (Python 3.12 and later warn about a fork in a process with threads: the watch's.)
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", child],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "None\nTrue True\n", "")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_call_that_ends_within_the_grace_period_gets_its_answer(held_host, sig):
    import time

    host, trace = held_host("Step:sleep:0.8")
    results = []
    thread = call_in_thread(host.address, "Step", results)
    wait_for_lines(trace, 1)
    started = time.monotonic()
    host.proc.send_signal(sig)
    assert host.wait(timeout=30) == 0
    assert time.monotonic() - started < serve.STOP_GRACE_S + 1
    thread.join(30)
    [answer] = results
    assert isinstance(answer, list) and len(answer) == 1, answer
    observation = D(answer[0].observation)
    assert np.asarray(observation).shape == (4,)
    assert "calls running" not in host.errors() and "did not stop" not in host.errors()

def test_the_watchdog_ends_the_host_while_a_call_runs_longer_than_its_period(held_host):
    """The watchdog counts calls that arrive, not calls that run: a Step
    that sleeps through a whole period ends the host with status 1, and
    its client gets UNAVAILABLE."""
    import time

    host, trace = held_host("Step:sleep:30", "--timeout", "2")
    results = []
    thread = call_in_thread(host.address, "Step", results)
    wait_for_lines(trace, 1)
    entered = time.monotonic()
    assert host.wait(timeout=30) == 1
    assert time.monotonic() - entered < 2 * 2 + 1  # within two periods of the call's arrival
    thread.join(30)
    [error] = results
    assert isinstance(error, grpc.RpcError) and error.code() == grpc.StatusCode.UNAVAILABLE
    assert "No activity in the last 2 seconds, forcefully shutting down..." in host.errors()


# A simulator that echoes each action as its observation and counts its steps.
ECHO_MODULE = """\
import gymnasium
from gymnasium.envs.registration import EnvSpec
from korvantis.grpc.server.worldbase import Worldbase


class Echo(Worldbase):
    steps = 0

    def Make(self, env_id):
        return EnvSpec(id="Echo-v0", entry_point="kv_echo:Echo")

    def ObservationSpaceInfo(self):
        return gymnasium.spaces.Discrete(2)

    def ActionSpaceInfo(self):
        return gymnasium.spaces.Discrete(2)

    def ActionSpaceSample(self):
        return 0

    def Reset(self):
        return 0, {}

    def Step(self, action):
        self.steps += 1
        return action, 1.0, False, False, {"steps": self.steps}

    def Close(self):
        pass

    def SetScenario(self, scenario):
        pass

    def GetScenario(self):
        return None

    def SetRenderMode(self, render_mode):
        pass

    def GetRenderMode(self):
        return None

    def GetRender(self):
        return None
"""


def test_an_action_nested_past_the_wires_limit_never_reaches_the_simulator(
        host_process, tmp_path, record_log):
    """An action of 49 nested tuples crosses to the host and back; one of 50
    is refused by the host's gRPC layer before the simulator sees it (the
    client logs and gets None), and the host serves on. (The host's gRPC
    server may then never complete its stop, so it runs in a child.)"""
    from korvantis.grpc.client.simlink import Simlink

    (tmp_path / "kv_echo.py").write_text(ECHO_MODULE)
    path = os.pathsep.join([str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    host = host_process("--sim", "kv_echo:Echo", env={"PYTHONPATH": path})
    log = record_log("korvantis.grpc.client.simlink")
    sim = Simlink("r", "s", "Echo-v0", host.wait_serving(), {"reward_func": lambda obs: 0.0})
    sim.init()

    def tuples(depth):
        value = 1
        for _ in range(depth):
            value = (value,)
        return value

    observation, _, _, _, info = sim.step(tuples(49))
    assert observation == tuples(49) and info == {"steps": 1}
    assert [m for m, tags in log.calls if tags == ["grpc"]] == []
    assert sim.step(tuples(50)) is None
    assert [m for m, tags in log.calls if tags == ["grpc"]] == [
        "StatusCode.INTERNAL: Exception deserializing request!"]
    assert sim.step(0)[4] == {"steps": 2}
    sim.channel.close()


def test_host_with_historian_publishes_and_flushes_at_exit(host_process, sidecar):
    host = host_process("--sim", GYMWORLD, "--historian",
                        env={"DAPR_HTTP_PORT": str(sidecar.port), "KORVANTIS_SIM_ID": "sim-cli"})
    address = host.wait_serving()
    with grpc.insecure_channel(address) as channel:
        stub = main_pb2_grpc.KorvantisStub(channel)
        stub.Make(api.MakeRequest(runId="run-cli", envId=""), timeout=30)
        stub.Reset(api.ResetRequest(), timeout=30)
    host.proc.send_signal(signal.SIGTERM)
    assert host.wait(timeout=20) == 0
    import json

    events = [json.loads(e["event"]) for e in sidecar.wait_for_entries(4, timeout=5)]
    assert [(e["method"], e["category"]) for e in events] == [
        ("Make", "req"), ("Make", "res"), ("Reset", "req"), ("Reset", "res")]
    assert {e["sim_id"] for e in events} == {"sim-cli"}
    assert [e["run_id"] for e in events] == ["unknown", "run-cli", "run-cli", "run-cli"]


@pytest.mark.parametrize("text,value", [
    (None, None), ("", None), ("  ", None), ("15", 15), ("0", 0), ("0.5", 0.5), (" 2 ", 2),
])
def test_parse_timeout(text, value):
    parsed = serve.parse_timeout(text)
    assert parsed == value and type(parsed) is type(value)


@pytest.mark.parametrize("argv,env,timeout", [
    (["--sim", "m:C"], {}, None),
    (["--sim", "m:C"], {"TIMEOUT": "30"}, 30),
    (["--sim", "m:C", "--timeout", "2.5"], {"TIMEOUT": "30"}, 2.5),
])
def test_timeout_from_option_or_environment(monkeypatch, argv, env, timeout):
    monkeypatch.delenv("TIMEOUT", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    args = serve.parse_args(argv)
    assert args.timeout == timeout
    assert (args.host, args.port, args.historian) == ("127.0.0.1", 0, False)


def test_bad_timeout_is_refused():
    with pytest.raises(SystemExit):
        serve.parse_args(["--sim", "m:C", "--timeout", "soon"])


def test_load_class():
    assert serve.load_class(GYMWORLD) is Gymworld
    with pytest.raises(ValueError):
        serve.load_class("korvantis.examples.gymworld")


def test_start_server_in_process():
    server, port = serve.start_server(Gymworld)
    try:
        assert isinstance(server.korvantis_servicer, Relaygate)
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            stub = main_pb2_grpc.KorvantisStub(channel)
            space = D(stub.ActionSpaceInfo(api.ActionSpaceInfoRequest(), timeout=30).result)
            assert space.n == 2
    finally:
        server.stop(None)


# ---------------------------------------------------------------- Gymworld


def test_gymworld_is_a_worldbase():
    assert issubclass(Gymworld, Worldbase)
    world = Gymworld()
    assert world.env is None


def test_gymworld_episode():
    world = Gymworld()
    spec = world.Make("")
    assert spec.id == "CartPole-v1"
    assert world.ObservationSpaceInfo().shape == (4,)
    assert world.ActionSpaceInfo().n == 2
    assert world.ActionSpaceInfo().contains(world.ActionSpaceSample())
    observation, info = world.Reset()
    assert observation.shape == (4,) and info == {}
    result = world.Step(1)
    assert len(result) == 5
    assert result[1] == 1.0
    world.Close()
    world.Reset()  # still served after Close


def test_gymworld_make_checks_and_switches_environments():
    world = Gymworld()
    with pytest.raises(TypeError):
        world.Make(None)
    assert world.Make("MountainCar-v0").id == "MountainCar-v0"
    assert world.ActionSpaceInfo().n == 3


def test_gymworld_reset_before_make_uses_cartpole():
    world = Gymworld()
    observation, _ = world.Reset()
    assert observation.shape == (4,) and world.env_id == "CartPole-v1"


HAS_PYGAME = importlib.util.find_spec("pygame") is not None


def test_gymworld_render_modes():
    world = Gymworld()
    world.Make("")
    assert world.GetRenderMode() is None
    assert world.GetRender() is None
    with pytest.raises(ValueError, match="not supported"):
        world.SetRenderMode("bogus")
    if HAS_PYGAME:
        world.SetRenderMode("rgb_array")
        assert world.GetRenderMode() == "rgb_array"
    world.SetRenderMode("")
    assert world.GetRenderMode() is None


@pytest.mark.skipif(HAS_PYGAME, reason="pygame installed")
@pytest.mark.parametrize("mode", ["human", "rgb_array"])
def test_gymworld_refuses_a_render_mode_it_cannot_serve(mode):
    world = Gymworld()
    world.Make("")
    with pytest.raises(ValueError, match=rf"render mode '{mode}' .*pygame is not installed"):
        world.SetRenderMode(mode)
    # Nothing changed: no mode, and the episode runs.
    assert world.GetRenderMode() is None and world.env.unwrapped.render_mode is None
    world.Reset()
    assert world.Step(0)[1] == 1.0
    assert world.GetRender() is None


@pytest.mark.skipif(HAS_PYGAME, reason="pygame installed")
def test_gymworld_make_refuses_a_render_mode_the_new_environment_cannot_serve():
    world = Gymworld()
    world.render_mode = "human"  # as if set for an environment that could serve it
    with pytest.raises(ValueError, match="render mode 'human' cannot be served by CartPole-v1"):
        world.Make("CartPole-v1")
    assert world.env is None


def test_gymworld_scenario_round_trip():
    from korvantis.agent.scenario.scenario import Scenario

    world = Gymworld()
    assert world.GetScenario().state == {}
    request = api.SetScenarioRequest(scenario=S(Scenario({"length": [0.5, 1.5], "name": "x"})))
    world.SetScenario(request)
    assert world.scenario is request
    back = world.GetScenario()
    assert set(back.state) == {"length", "name"}
    assert S(back) == request.scenario


# A module that leaves a trace when it is imported, and registers an
# environment: made through the id "kv_probe:KvProbe-v0".
PROBE_MODULE = """\
import os, pathlib
pathlib.Path(os.environ["KV_PROBE_TRACE"]).write_text("imported")
import gymnasium
gymnasium.register(id="KvProbe-v0",
                   entry_point="gymnasium.envs.classic_control.cartpole:CartPoleEnv")
"""
PROBE_ID = "kv_probe:KvProbe-v0"
PROBE_REFUSED = ("environment id 'kv_probe:KvProbe-v0' names a module to import ('kv_probe'); "
                 "this host makes registered environment ids only (start it with "
                 "--allow-module-env-ids to allow module:Env ids)")


@pytest.fixture
def probe_module(tmp_path, monkeypatch):
    """The probe module on the path (in-process and for child hosts); returns
    the file its import writes."""
    (tmp_path / "kv_probe.py").write_text(PROBE_MODULE)
    trace = tmp_path / "trace"
    monkeypatch.setenv("KV_PROBE_TRACE", str(trace))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        [str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "kv_probe", raising=False)
    yield trace
    sys.modules.pop("kv_probe", None)


@pytest.mark.parametrize("setting", [None, "0", "yes"])
def test_gymworld_refuses_a_module_env_id_before_importing(probe_module, monkeypatch, setting):
    if setting is None:
        monkeypatch.delenv("KORVANTIS_ALLOW_MODULE_ENV_IDS", raising=False)
    else:
        monkeypatch.setenv("KORVANTIS_ALLOW_MODULE_ENV_IDS", setting)
    world = Gymworld()
    with pytest.raises(ValueError) as refused:
        world.Make(PROBE_ID)
    assert str(refused.value) == PROBE_REFUSED
    assert not probe_module.exists() and "kv_probe" not in sys.modules
    assert world.env is None
    assert world.Make("CartPole-v1").id == "CartPole-v1"  # registered ids still made


def test_gymworld_makes_a_module_env_id_when_allowed(probe_module, monkeypatch):
    monkeypatch.setenv("KORVANTIS_ALLOW_MODULE_ENV_IDS", "1")
    world = Gymworld()
    assert world.Make(PROBE_ID).id == "KvProbe-v0"
    assert probe_module.read_text() == "imported"


@pytest.mark.parametrize("allowed", [False, True], ids=["default", "allowed"])
def test_host_option_allows_module_env_ids(host_process, probe_module, record_log, allowed):
    from korvantis.grpc.client.simlink import Simlink

    host = host_process("--sim", GYMWORLD, *(["--allow-module-env-ids"] if allowed else []),
                        env={"KORVANTIS_ALLOW_MODULE_ENV_IDS": "1"})  # the option decides
    address = host.wait_serving()
    log = record_log("korvantis.grpc.client.simlink")
    sim = Simlink("r", "s", PROBE_ID, address, {"reward_func": lambda obs: 1.0})
    sim.init()
    failures = [message for message, tags in log.calls if tags == ["grpc"]]
    if allowed:
        assert failures == [] and probe_module.read_text() == "imported"
        assert sim.spec.id == "KvProbe-v0"
    else:
        # What the client sees: the status and the simulator's refusal.
        assert failures == ["StatusCode.UNKNOWN: Exception calling application: " + PROBE_REFUSED]
        assert not probe_module.exists()


def test_gymworld_served(serve_simulator, korvantis_stub):
    served = serve_simulator(Gymworld)
    stub = korvantis_stub(served)
    stub.Make(api.MakeRequest(runId="r", envId=""), timeout=30)
    observation = D(stub.Reset(api.ResetRequest(), timeout=30).observation)
    assert observation.dtype == np.float32 and observation.shape == (4,)
    responses = list(stub.Step(iter([api.StepRequest(action=S(a)) for a in [0, 1, 0]]),
                               timeout=30))
    assert [r.reward for r in responses] == [1.0, 1.0, 1.0]
    state = stub.State(api.StateRequest(), timeout=30)
    assert (D(state.a), D(state.a_next), state.r) == (1, 0, 1.0)
