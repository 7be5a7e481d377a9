"""Acceptance checks of the record publisher: what reaches the sidecar from a
served simulator, byte for byte, and the publisher's stated defaults."""

import json
import re
import subprocess
import sys
import threading
import types

import pytest

from korvantis.grpc.server import recordfeed
from korvantis.grpc.server.recordfeed import Recordfeed
from korvantis.proto.korvantis.v1 import main_pb2 as api

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_http_client_is_not_imported_with_the_module():
    code = ("import sys\n"
            "import korvantis.grpc.server.recordfeed\n"
            "import korvantis.grpc.server.relaygate\n"
            "print('requests' in sys.modules)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "False\n"


def test_served_call_reaches_the_sidecar_byte_for_byte(serve_simulator, korvantis_stub,
                                                       tiny_world, sidecar, monkeypatch):
    for var in ["KORVANTIS_SIM_ID", "KORVANTIS_PUBSUB_DAPR_NAME", "KORVANTIS_PUBSUB_TOPIC_NAME"]:
        monkeypatch.delenv(var, raising=False)
    served = serve_simulator(tiny_world, historian=True)
    korvantis_stub(served).Close(api.CloseRequest(), timeout=10)
    entries = sidecar.wait_for_entries(2, timeout=10)
    assert len(entries) == 2
    (req,) = sidecar.requests  # both records in one batch (flushed by age)
    assert req["path"] == "/v1.0-alpha1/publish/bulk/pubsub-historian/events"
    assert req["headers"]["Content-Type"] == "application/json"
    body = json.loads(req["body"], object_pairs_hook=lambda pairs: [k for k, _ in pairs])
    assert body == [["entryId", "event", "contentType"]] * 2
    ids = [e["entryId"] for e in entries]
    assert all(UUID4.match(i) for i in ids) and ids[0] != ids[1]
    assert [e["contentType"] for e in entries] == ["application/json"] * 2
    assert [e["event"] for e in entries] == [
        '{"run_id": "unknown", "sim_id": "sim-unknown", "method": "Close", "category": "req", '
        '"data": "{}"}',
        '{"run_id": "unknown", "sim_id": "sim-unknown", "method": "Close", "category": "res", '
        '"data": "{}"}',
    ]


@pytest.mark.parametrize("flag,enabled", [([], False), (0, False), ("yes", True)])
def test_only_the_truth_value_of_the_flag_counts(sidecar, flag, enabled):
    before = set(threading.enumerate())
    feed = Recordfeed(flag)
    try:
        assert feed.is_enabled is flag  # stored as given
        assert hasattr(feed, "thread") is enabled
        assert (len(set(threading.enumerate()) - before) == 2) is enabled
    finally:
        if enabled:
            feed.set_enabled(False)


def test_statistics_period_defaults_to_60_seconds(record_log, monkeypatch):
    log = record_log("korvantis.grpc.server.recordfeed")
    feed = Recordfeed(False, sim_id="sim-8")
    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        feed._items_processed = 2
        feed.is_enabled = False  # one period only

    monkeypatch.setattr(recordfeed, "time", types.SimpleNamespace(sleep=sleep, time=lambda: 0.0))
    feed.is_enabled = True
    feed._items_processed = 0
    feed._log_stats()
    assert sleeps == [60]
    assert log.calls == [("Added 2 items in the last 60 seconds (overhead time: 0)", ["sim-8"])]


@pytest.mark.parametrize("daemon", [False, True])
def test_threads_get_their_target_alone_and_the_enabler_daemon_status(sidecar, daemon):
    made = []
    enabler = threading.Thread(target=lambda: made.append(Recordfeed(sim_id="sim-9")),
                               daemon=daemon)
    enabler.start()
    enabler.join(10)
    (feed,) = made
    try:
        for thread, target in [(feed.thread, feed._process_batch),
                               (feed.thread_log, feed._log_stats)]:
            assert thread._target == target
            assert (thread._args, thread._kwargs) == ((), {})
            assert thread.daemon is daemon
    finally:
        feed.set_enabled(False)
