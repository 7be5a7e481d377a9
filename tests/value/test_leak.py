"""Leak check: many write/read cycles leave resident memory where it was."""

import contextlib
import io
import os

import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

PAGE = os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    # Its allocator keeps freed blocks in a quarantine of up to 256 MB and
    # grows its own tables, so resident memory says nothing about leaks there.
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def observation():
    return {
        "position": np.array([0.1, 0.2, 0.3], dtype=np.float32),
        "velocity": np.array([1.0, -1.0, 0.5], dtype=np.float32),
        "time": 12.5,
        "extra": (3, "go", None),
    }


def cycle(obs):
    value = Valueunpacker.deserialize(Valuepacker.serialize(obs))
    assert value["extra"] == (3, "go", None)


def failing_cycle(sink):
    # error paths hold and drop references too
    with contextlib.redirect_stdout(sink):
        for bad in ({"a": (1, {2})}, {1: 2}, [{}], 2**40):
            with contextlib.suppress(ValueError, TypeError):
                Valuepacker.serialize(bad)
        with contextlib.suppress(ValueError):
            Valueunpacker.deserialize(proto.DataType())
    sink.seek(0)
    sink.truncate()


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(under_address_sanitizer(), reason="AddressSanitizer's quarantine holds freed memory")
def test_write_read_cycles_do_not_grow_resident_memory():
    obs = observation()
    sink = io.StringIO()
    for _ in range(10_000):  # warm-up: caches, allocator pools
        cycle(obs)
    for _ in range(1_000):
        failing_cycle(sink)
    before = resident_bytes()
    for i in range(100_000):
        cycle(obs)
        if i % 10 == 0:
            failing_cycle(sink)
    grown = resident_bytes() - before
    assert grown < 5 * 1024 * 1024, f"resident memory grew by {grown / 1e6:.1f} MB"
