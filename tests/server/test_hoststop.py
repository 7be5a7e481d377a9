"""The host's stop watch `korvantis.hoststop`, on a pipe of its own in child
processes (it runs once per process and may end the process)."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from korvantis import hoststop

RUNS = 5
LOG_STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} "  # the logger's time, local

PRELUDE = """\
import os, signal, sys, time
from korvantis import hoststop
read_end, write_end = os.pipe()
"""


def run(body, timeout=60):
    """(status, stdout, stderr, seconds) of a child that runs PRELUDE + body."""
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - started


def run_all(bodies):
    with ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        return list(pool.map(run, bodies))


@pytest.mark.parametrize("args, error, message", [
    ((None, 1, ""), TypeError, "fd must be an int, not NoneType"),
    ((True, 1, ""), TypeError, "fd must be an int, not bool"),
    ((-1, 1, ""), ValueError, "fd must be a file descriptor (an int >= 0), got -1"),
    ((2**70, 1, ""), ValueError, "fd must be a file descriptor (an int >= 0), got an int too large"),
    ((0, "1", ""), TypeError, "wait_s must be a number of seconds (an int or a float), not str"),
    ((0, True, ""), TypeError, "wait_s must be a number of seconds (an int or a float), not bool"),
    ((0, 0, ""), ValueError, "wait_s must be a positive, finite number of seconds (at most 1e9), "
     "got 0"),
    ((0, -0.5, ""), ValueError, "wait_s must be a positive, finite number of seconds "
     "(at most 1e9), got -0.5"),
    ((0, float("nan"), ""), ValueError, "wait_s must be a positive, finite number of seconds "
     "(at most 1e9), got nan"),
    ((0, float("inf"), ""), ValueError, "wait_s must be a positive, finite number of seconds "
     "(at most 1e9), got inf"),
    ((0, 2e9, ""), ValueError, "wait_s must be a positive, finite number of seconds "
     "(at most 1e9), got 2000000000.0"),
    ((0, 10**400, ""), ValueError, "wait_s must be a positive, finite number of seconds "
     "(at most 1e9), got an int too large"),
    ((0, 1, b"line"), TypeError, "line must be a str, not bytes"),
    ((0, 1, "\ud800"), UnicodeEncodeError, "surrogates not allowed"),
])
def test_bad_arguments_are_refused_before_anything_starts(args, error, message):
    with pytest.raises(error) as refused:
        hoststop.arm(*args)
    assert message in str(refused.value)
    assert hoststop.signal_time() is None and hoststop.claim()  # nothing armed here


def test_a_descriptor_that_is_not_open_is_refused():
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(OSError) as refused:
        hoststop.arm(read_end, 1, "")
    assert refused.value.errno == 9  # EBADF


# Each child: (body, stdout it prints). None of them is ended by the watch.
KEPT = {
    "other-signals-are-ignored": ("""
        hoststop.arm(read_end, 0.2, "watch line")
        os.write(write_end, bytes([0, signal.SIGHUP, signal.SIGUSR1, signal.SIGKILL, 255]))
        time.sleep(0.6)
        print(hoststop.signal_time(), hoststop.claim())
    """, "None True\n"),
    "claimed-before-the-deadline": ("""
        hoststop.arm(read_end, 0.3, "watch line")
        before = time.monotonic()
        os.write(write_end, bytes([signal.SIGTERM]))
        time.sleep(0.1)
        arrived = hoststop.signal_time()
        print(before <= arrived <= time.monotonic(), hoststop.claim(), hoststop.claim())
        time.sleep(0.6)
        print("alive")
    """, "True True True\nalive\n"),
    "armed-twice": ("""
        hoststop.arm(read_end, 1, "")
        try:
            hoststop.arm(read_end, 1, "")
        except RuntimeError as exc:
            print(exc)
    """, "the stop watch is already armed (once per process)\n"),
    "end-of-file-ends-the-watch": ("""
        hoststop.arm(read_end, 0.1, "watch line")
        os.close(write_end)
        time.sleep(0.3)
        print(hoststop.signal_time())
    """, "None\n"),
}


@pytest.mark.parametrize("case", KEPT)
def test_the_watch_leaves_the_process_alone(case):
    body, stdout = KEPT[case]
    assert run(body)[:3] == (0, stdout, "")


# One long C call that keeps the GIL (minutes), from the main thread.
HOLD_GIL = "sum(range(4 * 10**9))\nprint('not reached')\n"


@pytest.mark.parametrize("setup, line", [
    ("", "korvantis.serve: the watch's line"),
    ("os.set_blocking(read_end, False)", ""),
], ids=["line", "non-blocking-no-line"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_the_watch_ends_the_process_at_its_deadline_without_the_gil(setup, line, sig):
    """Past the deadline the watch writes its line (behind the logger's
    timestamp; an empty line writes nothing) and ends the process with
    status 0, while the main thread keeps the GIL."""
    status, out, err, seconds = run(f"""
{setup}
hoststop.arm(read_end, 0.3, {line!r})
os.write(write_end, bytes([{int(sig)}]))
{HOLD_GIL}""")
    assert (status, out) == (0, "")
    if line:
        assert re.fullmatch(LOG_STAMP + re.escape(line) + "\n", err), err
    else:
        assert err == ""
    assert seconds < 10


@pytest.mark.parametrize("body", [
    'hoststop.arm(read_end, 0.2, "watch line")',
    # the watch waits for its deadline (claimed, or not yet due) while the process ends
    'hoststop.arm(read_end, 5, "watch line"); os.write(write_end, bytes([signal.SIGTERM])); '
    'time.sleep(0.05); assert hoststop.claim()',
    'hoststop.arm(read_end, 5, "watch line"); os.write(write_end, bytes([signal.SIGINT])); '
    'time.sleep(0.05)',
], ids=["waiting-for-a-signal", "claimed", "before-its-deadline"])
def test_a_process_that_armed_the_watch_exits_cleanly(body):
    for status, out, err, _ in run_all([body] * RUNS):
        assert (status, out, err) == (0, "", "")
