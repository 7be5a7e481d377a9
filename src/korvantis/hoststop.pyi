# Type stubs of korvantis.hoststop, written by tools/stubgen.py from its declared signatures.

from typing import Optional

def arm(fd: int, wait_s: float, line: str) -> None:
    """Start the stop watch: one native thread that reads `fd` (the read end of the pipe
    given to `signal.set_wakeup_fd`) and, when a byte there is SIGTERM's or SIGINT's
    number, waits until `wait_s` seconds after it arrived; then, unless `claim()` has
    been called meanwhile, it writes `line` to standard error (fd 2) behind a timestamp
    in the logger's format ("YYYY-MM-DD HH:MM:SS,mmm ", local time) and with a newline
    (nothing when `line` is empty), and ends the process with `_exit(0)`: no exit
    handler runs and Python's own buffers are not flushed. It needs no interpreter
    lock. Other bytes are ignored; the thread ends when `fd` reaches end of file.
    `fd` is the watch's for the rest of the process: nothing else may read or close it.
    Once per process: a second call raises RuntimeError. Raises TypeError or ValueError
    for an `fd` that is not an int >= 0, a `wait_s` that is not a positive, finite
    number of seconds (at most 1e9) or a `line` that is not a str, and OSError for a
    descriptor that is not open. Returns None."""

def claim() -> bool:
    """Take the stop: True when the caller has it (the stop watch will then never write
    or end the process; also before `arm`, and on every later call), False when the
    stop watch has taken it and is ending the process."""

def signal_time() -> Optional[float]:
    """The time the stop watch read the first stop signal, on the clock of
    `time.monotonic()`; None before one arrives (or without `arm`)."""
