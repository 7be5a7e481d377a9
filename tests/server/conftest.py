"""Fixtures of the server tests: the simulator host run as a child process."""

import os
import queue
import re
import subprocess
import sys
import tempfile
import threading

import pytest

SERVING = re.compile(r"^serving on (\S+):(\d+)$")
GYMWORLD = "korvantis.examples.gymworld:Gymworld"


class HostProcess:
    """`python -m korvantis.serve ...` in a child process.

    `lines` receives the child's standard output line by line; `address` and
    `port` are set once the "serving on" line has been read. `unbuffered`
    False leaves the child's standard output block-buffered, as it is for a
    parent that does not ask otherwise: only what the host flushes arrives.
    """

    def __init__(self, args, env=None, unbuffered=True):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        child_env = dict(os.environ)
        child_env.update(env or {})
        child_env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            child_env["PYTHONUNBUFFERED"] = "1"
        self.proc = subprocess.Popen([sys.executable, "-m", "korvantis.serve", *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=child_env, text=True)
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
    """`host_process(*args, env=None, unbuffered=True)` starts the simulator
    host as a child process (killed at teardown if still running)."""
    started = []

    def start(*args, env=None, unbuffered=True):
        started.append(HostProcess(list(args), env, unbuffered))
        return started[-1]

    yield start
    for host in started:
        host.stop()
