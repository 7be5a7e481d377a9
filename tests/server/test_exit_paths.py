"""Every way a process that uses the package ends, repeated in child processes.

A daemon thread that wakes while the interpreter finalizes is ended by it
(before Python 3.14 through a forced unwind of its stack): a native frame on
that stack that swallows the unwind crashes the process, and only in the runs
where the thread wakes at the wrong moment. Each child here keeps the
interpreter busy in a finalizer (an object of a module global whose __del__
sleeps) while its daemon threads wake up, which makes that moment certain, and
each path runs RUNS times: exit statuses exactly as documented, no crash, no
"nanobind: leaked" line, no "terminate called".
"""

import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 8
GYMWORLD = "korvantis.examples.gymworld:Gymworld"

# Keeps the interpreter finalizing for `KORVANTIS_TEST_EXIT_DELAY` seconds:
# the object is freed when its module's globals are cleared, after the
# interpreter has begun to finalize, and sleeping releases the GIL to the
# daemon threads that wake meanwhile.
DELAY = textwrap.dedent("""
    import os as _os
    import time as _time

    class _Delay:
        def __del__(self, sleep=_time.sleep, seconds=float(_os.environ.get(
                "KORVANTIS_TEST_EXIT_DELAY", "0.5"))):
            sleep(seconds)

    _delay = _Delay()
""")


def run_all(commands, timeout=60):
    """Run each (argv, env, action) concurrently; returns [(status, stdout, stderr)].
    `action(proc)` (or None) runs once the child has started."""

    def one(command):
        argv, env, action = command
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, **env})
        try:
            if action:
                action(proc)
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        return proc.returncode, out, err

    with ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        return list(pool.map(one, commands))


WATCHDOG_FIRED = "seconds, forcefully shutting down..."


def assert_clean(results, status, watchdog=False):
    """Each run exited with `status`, cleanly. With `watchdog`, a run whose
    idle watchdog fired before the program ended (a loaded machine can stall
    a child for a whole idle period) must instead have exited with the
    watchdog's status 1."""
    for code, out, err in results:
        expected = 1 if watchdog and WATCHDOG_FIRED in err else status
        assert code == expected, f"exit status {code}\nstdout:\n{out}\nstderr:\n{err}"
        assert "leaked" not in err, err
        assert "terminate called" not in err, err


@pytest.fixture
def delayed_env(tmp_path):
    """A PYTHONPATH whose sitecustomize delays the finalization of any child."""
    (tmp_path / "sitecustomize.py").write_text(DELAY)
    path = os.pathsep.join([str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    return {"PYTHONPATH": path}


def script(body):
    return [sys.executable, "-c", textwrap.dedent(body)]


# ---------------------------------------------------------------- scripts that return


def test_a_script_that_builds_a_quietwatch_and_returns(delayed_env):
    """The watchdog wakes during the finalization; the program has ended
    before its first idle period, so the status is 0."""
    env = {**delayed_env, "KORVANTIS_TEST_EXIT_DELAY": "1.0"}
    child = script("""
        from korvantis.grpc.interceptors.quietwatch import Quietwatch
        Quietwatch(0.3)
    """)
    assert_clean(run_all([(child, env, None)] * RUNS), 0, watchdog=True)


def test_a_publisher_enabled_from_a_daemon_thread(delayed_env, no_sidecar):
    """Its two threads are daemon threads: they are ended at exit, mid-loop."""
    child = script("""
        import threading
        from korvantis.grpc.server.recordfeed import Recordfeed

        made = []
        enabler = threading.Thread(target=lambda: made.append(Recordfeed(sim_id="d")),
                                   daemon=True)
        enabler.start()
        enabler.join()
        assert made[0].thread.daemon and made[0].thread_log.daemon
    """)
    env = {**delayed_env, "DAPR_HTTP_PORT": str(no_sidecar)}
    assert_clean(run_all([(child, env, None)] * RUNS), 0)


def test_a_publisher_left_enabled_by_the_main_thread(delayed_env, no_sidecar):
    child = script("""
        from korvantis.grpc.server.recordfeed import Recordfeed
        feed = Recordfeed(sim_id="m")
    """)
    env = {**delayed_env, "DAPR_HTTP_PORT": str(no_sidecar)}
    assert_clean(run_all([(child, env, None)] * RUNS), 0)


SLOW_WORLD = textwrap.dedent("""
    import time
    from korvantis.examples.gymworld import Gymworld

    class Slow(Gymworld):
        def Step(self, action):
            time.sleep(3)
            return super().Step(action)
""")


def test_a_simlink_step_in_flight_on_a_daemon_thread(delayed_env, host_process, tmp_path):
    """The step blocks in gRPC on a daemon thread when the program ends."""
    (tmp_path / "slowworld.py").write_text(SLOW_WORLD)
    host = host_process("--sim", "slowworld:Slow", "--workers", str(RUNS + 2),
                        env=delayed_env)
    address = host.wait_serving()
    child = script(f"""
        import threading, time
        from korvantis.grpc.client.simlink import Simlink

        sim = Simlink("r", "s", "CartPole-v1", {address!r}, {{"reward_func": lambda o: 1.0}})
        sim.init()
        assert sim.reset() is not None
        started = threading.Event()

        def run():
            started.set()
            sim.step(0)

        threading.Thread(target=run, daemon=True).start()
        started.wait()
        time.sleep(0.3)  # the call is in flight
    """)
    assert_clean(run_all([(child, delayed_env, None)] * RUNS), 0)


# ---------------------------------------------------------------- user threads in native code
#
# A daemon thread of the user's may be inside the package's native code, or
# about to enter it, when the program ends: the interpreter ends it when it
# next wants the GIL, and one with native frames on its stack then sleeps for
# good where that end reached it, its frames untouched.

ENDINGS = [("", 0), ("import sys; sys.exit(3)", 3)]
ENDING_IDS = ["return", "sys.exit"]


@pytest.mark.parametrize("delayed", [False, True], ids=["prompt", "delayed"])
@pytest.mark.parametrize("ending, status", ENDINGS, ids=ENDING_IDS)
def test_a_daemon_thread_looping_the_codecs(delayed_env, delayed, ending, status):
    child = script(f"""
        import threading
        import gymnasium.spaces as spaces
        import numpy as np
        from korvantis.utils.deserializer import Deserializer
        from korvantis.utils.serializer import Serializer

        box = spaces.Box(low=0.0, high=1.0, shape=(50,), dtype=np.float32)
        data = {{"a": [1.5, 2, "x"] * 50, "b": (1, 2.0)}}
        looping = threading.Event()

        def loop():
            while True:
                Deserializer.deserialize(Serializer.serialize(box))
                Deserializer.deserialize(Serializer.serialize(data))
                looping.set()

        threading.Thread(target=loop, daemon=True).start()
        looping.wait()
        {ending}
    """)
    assert_clean(run_all([(child, delayed_env if delayed else {}, None)] * RUNS), status)


@pytest.mark.parametrize("body", ["time.sleep(0.01)", "pass"], ids=["sleeps", "spins"])
def test_a_daemon_thread_inside_a_trapfault_method(delayed_env, body):
    child = script(f"""
        import threading, time
        from korvantis.decorators.trapfault import trapfault
        from korvantis.utils.serializer import Serializer

        inside = threading.Event()

        class Worker:
            def handle_exception(self, e):
                pass

            @trapfault()
            def run(self):
                while True:
                    inside.set()
                    Serializer.serialize([1.5, "x"])
                    {body}

        threading.Thread(target=Worker().run, daemon=True).start()
        inside.wait()
    """)
    assert_clean(run_all([(child, delayed_env, None)] * RUNS), 0)


# ---------------------------------------------------------------- the host


def sigterm_once_serving(proc):
    for line in proc.stdout:
        if line.startswith("serving on"):
            break
    proc.send_signal(signal.SIGTERM)


def host(*args):
    return [sys.executable, "-m", "korvantis.serve", "--sim", GYMWORLD, *args]


@pytest.mark.parametrize("args", [
    (),
    ("--timeout", "1.5"),  # the watchdog wakes during the finalization
    ("--historian",),
], ids=["plain", "watchdog", "historian"])
def test_host_stopped_by_sigterm(delayed_env, no_sidecar, args):
    env = {**delayed_env, "KORVANTIS_TEST_EXIT_DELAY": "2.5", "DAPR_HTTP_PORT": str(no_sidecar)}
    assert_clean(run_all([(host(*args), env, sigterm_once_serving)] * RUNS), 0,
                 watchdog="--timeout" in args)


def test_idle_host_exits_with_status_1():
    results = run_all([(host("--timeout", "0.3"), {}, None)] * RUNS)
    assert_clean(results, 1)
    for _, _, err in results:
        assert "No activity in the last 0.3 seconds, forcefully shutting down..." in err
