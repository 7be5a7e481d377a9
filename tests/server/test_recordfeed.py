"""The record publisher `Recordfeed`, against a loopback stand-in for the sidecar."""

import json
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

from korvantis.grpc.server import recordfeed
from korvantis.grpc.server.recordfeed import Recordfeed
from korvantis.proto.korvantis.v1 import main_pb2 as api

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def wait_until(predicate, timeout=10.0, interval=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def record(i=0, method="Step", category="req", data=None):
    return {"run_id": "run", "sim_id": "sim", "method": method, "category": category,
            "data": api.CloseRequest() if data is None else data, "i": i}


@pytest.fixture
def feeds():
    """`feeds(**kwargs)` builds publishers and disables the running ones at teardown."""
    made = []

    def make(*args, **kwargs):
        feed = Recordfeed(*args, **kwargs)
        made.append(feed)
        return feed

    yield make
    for feed in made:
        if getattr(feed, "thread", None) is not None:
            feed.set_enabled(False)
            assert not feed.thread.is_alive() and not feed.thread_log.is_alive()


@pytest.fixture
def log(record_log):
    return record_log("korvantis.grpc.server.recordfeed")


def hold_age_flush(feed):
    """Keep the flush thread from flushing by age, so only the count decides."""
    assert wait_until(lambda: hasattr(feed, "_batch_last_processed"))
    feed._batch_last_processed = time.time() + 3600


def entry_ids(requests):
    return [e["entryId"] for r in requests for e in r["json"]]


# ---------------------------------------------------------------- construction


def test_module_namespace():
    names = [k for k in vars(recordfeed) if not k.startswith("__")]
    assert names == ["json", "os", "threading", "time", "uuid", "logger_util", "Textifier",
                     "logger", "Recordfeed"]
    assert "requests" not in names
    assert Recordfeed.__bases__ == (object,)


def test_disabled_publisher_starts_nothing_and_drops_records(feeds, monkeypatch):
    drawn = []
    monkeypatch.setattr(recordfeed, "uuid", types.SimpleNamespace(uuid4=lambda: drawn.append(1)))
    before = threading.active_count()
    feed = feeds(is_enabled=False, sim_id="sim-1")
    assert threading.active_count() == before
    assert vars(feed) == {"sim_id": "sim-1", "pubsub_dapr_name": "pubsub-historian",
                          "pubsub_topic_name": "events", "dapr_http_port": feed.dapr_http_port,
                          "is_enabled": False}
    assert Recordfeed.publish_timeout_s == feed.publish_timeout_s == 5.0
    assert feed.add_item(record()) is None
    assert drawn == []
    assert not hasattr(feed, "_batch")


@pytest.mark.parametrize("env,name,topic,port", [
    ({}, "pubsub-historian", "events", "3500"),
    ({"KORVANTIS_PUBSUB_DAPR_NAME": "ps", "KORVANTIS_PUBSUB_TOPIC_NAME": "t1",
      "DAPR_HTTP_PORT": "3600"}, "ps", "t1", "3600"),
    ({"KORVANTIS_PUBSUB_TOPIC_NAME": "", "DAPR_HTTP_PORT": ""}, "pubsub-historian", "", "3500"),
])
def test_environment_is_read_at_construction(feeds, monkeypatch, env, name, topic, port):
    for var in ["KORVANTIS_PUBSUB_DAPR_NAME", "KORVANTIS_PUBSUB_TOPIC_NAME", "DAPR_HTTP_PORT"]:
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    feed = feeds(False)
    monkeypatch.setenv("KORVANTIS_PUBSUB_DAPR_NAME", "later")
    assert (feed.pubsub_dapr_name, feed.pubsub_topic_name, feed.dapr_http_port) == (
        name, topic, port)
    assert feed.sim_id == "unknown"


def test_enable_starts_two_threads(feeds, sidecar, log):
    feed = feeds(sim_id="sim-2")
    assert feed.is_enabled is True
    assert feed._batch == [] and feed._items_processed == 0
    assert feed._time_processing_total == 0
    assert feed.thread.is_alive() and feed.thread_log.is_alive()
    assert feed.thread.daemon is False and feed.thread_log.daemon is False
    assert log.calls == [("Enabling recordfeed", ["sim-2"])]


def test_running_publisher_holds_only_its_own_attributes(feeds, sidecar):
    feed = feeds()
    feed.add_item(record())
    sidecar.wait_for_requests(1, timeout=5)
    assert wait_until(lambda: hasattr(feed, "_time_end"))
    assert set(vars(feed)) == {
        "sim_id", "pubsub_dapr_name", "pubsub_topic_name", "dapr_http_port", "is_enabled",
        "_batch", "_items_processed", "_time_processing_total", "thread", "thread_log",
        "_batch_last_processed", "_time_start", "_time_end"}


# ---------------------------------------------------------------- entries


def test_add_item_builds_an_entry(feeds, monkeypatch):
    feed = feeds(False)
    feed.is_enabled = True
    feed._batch = []
    feed._items_processed = 0
    item = {"run_id": "r", "sim_id": "s", "method": "Reset", "category": "res",
            "data": {"obs": np.arange(3), "reward": np.float32(0.5)}}
    feed.add_item(item)
    feed.add_item(item)
    first, second = feed._batch
    assert list(first) == ["entryId", "event", "contentType"]
    assert UUID4.match(first["entryId"]) and len(first["entryId"]) == 36
    assert first["entryId"] != second["entryId"]
    assert first["event"] == (
        '{"run_id": "r", "sim_id": "s", "method": "Reset", "category": "res", '
        '"data": {"obs": [0, 1, 2], "reward": 0.5}}')
    assert first["contentType"] == "application/json"
    assert feed._items_processed == 2


def test_encoding_failure_reaches_the_caller_and_changes_nothing(feeds):
    feed = feeds(False)
    feed.is_enabled = True
    feed._batch = []
    feed._items_processed = 0
    circular = {}
    circular["self"] = circular
    with pytest.raises(ValueError, match="Circular reference"):
        feed.add_item(circular)
    assert feed._batch == [] and feed._items_processed == 0


@pytest.mark.parametrize("items,type_name", [
    ((), "tuple"),
    (None, "NoneType"),
    (type("Batch", (list,), {})(), "Batch"),
])
def test_process_batch_items_wants_exactly_a_list(feeds, items, type_name):
    feed = feeds(False)
    with pytest.raises(TypeError) as err:
        feed._process_batch_items(items)
    assert str(err.value) == (
        f"Argument 'items' has incorrect type (expected list, got {type_name})")


# ---------------------------------------------------------------- flushing


def test_request_format(feeds, sidecar, monkeypatch):
    monkeypatch.setenv("KORVANTIS_PUBSUB_DAPR_NAME", "ps-x")
    monkeypatch.setenv("KORVANTIS_PUBSUB_TOPIC_NAME", "topic-y")
    feed = feeds(False)
    feed._process_batch_items([{"entryId": "e1", "event": "{}", "contentType": "application/json"}])
    (req,) = sidecar.requests
    assert req["path"] == "/v1.0-alpha1/publish/bulk/ps-x/topic-y"
    assert req["headers"]["Content-Type"] == "application/json"
    assert req["body"] == b'[{"entryId": "e1", "event": "{}", "contentType": "application/json"}]'


def test_empty_topic_gives_an_empty_last_segment(feeds, sidecar, monkeypatch):
    monkeypatch.setenv("KORVANTIS_PUBSUB_TOPIC_NAME", "")
    feeds(False)._process_batch_items([{"entryId": "e"}])
    assert sidecar.requests[0]["path"] == "/v1.0-alpha1/publish/bulk/pubsub-historian/"


def test_empty_batch_makes_no_request(feeds, sidecar):
    feeds(False)._process_batch_items([])
    assert sidecar.requests == []


def test_idle_publisher_flushes_without_requests(feeds, sidecar):
    feed = feeds()
    assert wait_until(lambda: hasattr(feed, "_time_end"), timeout=5)
    assert feed._time_end >= feed._time_start
    assert sidecar.requests == []


def test_batch_by_count(feeds, sidecar):
    feed = feeds()
    hold_age_flush(feed)
    for i in range(100):
        feed.add_item(record(i))
    time.sleep(0.2)  # 100 pending do not trigger a flush
    assert sidecar.requests == [] and len(feed._batch) == 100
    feed.add_item(record(100))
    (req,) = sidecar.wait_for_requests(1)
    assert [json.loads(e["event"])["i"] for e in req["json"]] == list(range(101))
    assert wait_until(lambda: feed._time_processing_total > 0)


def test_batch_by_age(feeds, sidecar):
    enabled = time.monotonic()
    feed = feeds()
    for i in range(5):
        feed.add_item(record(i))
    (req,) = sidecar.wait_for_requests(1, timeout=5)
    # Sent more than a second after the flush loop started, all five at once.
    assert req["received"] - enabled > 0.95
    assert len(req["json"]) == 5
    time.sleep(0.3)
    assert len(sidecar.requests) == 1


def test_records_added_during_a_slow_send_go_in_the_next_batch(feeds, sidecar):
    sidecar.delay = 0.8  # ample time to add the next 150 while the first batch is out
    feed = feeds()
    hold_age_flush(feed)
    for i in range(101):
        feed.add_item(record(i))
    sidecar.wait_for_requests(1)  # the flush thread now waits for the answer
    for i in range(101, 251):
        feed.add_item(record(i))
    first, second = sidecar.wait_for_requests(2)
    assert len(first["json"]) == 101
    assert len(second["json"]) == 150  # a slow sidecar yields batches above 100
    ids = entry_ids([first, second])
    assert len(ids) == len(set(ids)) == 251
    assert [json.loads(e["event"])["i"] for r in (first, second) for e in r["json"]] == list(
        range(251))


def test_concurrent_producers_lose_nothing(feeds, sidecar):
    sidecar.delay = 0.05
    feed = feeds()

    def produce(k):
        for i in range(300):
            feed.add_item(record(k * 1000 + i))

    threads = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    feed.set_enabled(False)  # what is pending goes out in a last batch
    ids = entry_ids(sidecar.requests)
    assert len(ids) == len(set(ids)) == 1200


def test_error_status_goes_unnoticed(feeds, sidecar, log):
    sidecar.status = 500
    feed = feeds()
    hold_age_flush(feed)
    for batch in range(2):
        for i in range(101):
            feed.add_item(record(i))
        sidecar.wait_for_requests(batch + 1, timeout=5)
    assert len(sidecar.requests) == 2
    assert feed.is_enabled is True and feed.thread.is_alive()
    assert log.messages == ["Enabling recordfeed"]


def test_no_sidecar_disables_publishing(feeds, no_sidecar, log):
    feed = feeds(sim_id="sim-3")
    feed.add_item(record(1))
    assert wait_until(lambda: not feed.thread.is_alive(), timeout=10)
    assert wait_until(lambda: not feed.thread_log.is_alive(), timeout=5)
    assert feed.is_enabled is False
    assert log.calls[0] == ("Enabling recordfeed", ["sim-3"])
    error, notice, disabling = log.calls[1:]
    assert error[0].startswith("Error sending batch to historian: ")
    assert "Connection refused" in error[0] or "Max retries" in error[0]
    assert error[1] == ["historian"]
    assert notice == ("disabling the recordfeed for future run", ["historian"])
    assert disabling == ("Disabling recordfeed", ["sim-3"])
    feed.add_item(record(2))  # dropped
    assert feed._items_processed == 1


def test_send_times_out(feeds, sidecar, log):
    sidecar.delay = 5.0  # a sidecar that does not answer in time
    feed = feeds(False)
    feed.publish_timeout_s = 0.3
    feed.set_enabled(True)
    feed.add_item(record(1))
    assert wait_until(lambda: not feed.thread.is_alive(), timeout=5)
    assert feed.is_enabled is False
    assert "timed out" in log.messages[1]
    assert log.messages[2:] == ["disabling the recordfeed for future run", "Disabling recordfeed"]


def test_missing_http_client_counts_as_a_failed_send(feeds, log, monkeypatch):
    monkeypatch.setitem(sys.modules, "requests", None)  # import requests fails
    feed = feeds(False)
    feed.is_enabled = True
    feed._process_batch_items([])
    assert feed.is_enabled is False
    assert log.messages[0].startswith("Error sending batch to historian: ")
    assert log.messages[1:] == ["disabling the recordfeed for future run",
                                "Disabling recordfeed"]


# ---------------------------------------------------------------- enable and disable


def test_disable_sends_pending_entries_and_ends_both_threads(feeds, sidecar, log):
    feed = feeds()
    hold_age_flush(feed)
    for i in range(3):
        feed.add_item(record(i))
    feed.set_enabled(False)
    assert not feed.thread.is_alive() and not feed.thread_log.is_alive()
    assert len(entry_ids(sidecar.requests)) == 3
    assert log.messages == ["Enabling recordfeed", "Disabling recordfeed"]
    feed.add_item(record(9))
    assert len(feed._batch) == 0


def test_reenable_starts_afresh(feeds, sidecar):
    feed = feeds()
    old = (feed.thread, feed.thread_log)
    feed.set_enabled(False)
    feed.set_enabled(True)
    assert feed.thread not in old and feed.thread_log not in old
    assert feed.thread.is_alive() and feed.thread_log.is_alive()
    assert feed._batch == [] and feed._items_processed == 0


def test_enabling_a_running_publisher_keeps_one_pair_of_threads(feeds, sidecar):
    feed = feeds()
    old = (feed.thread, feed.thread_log)
    feed.set_enabled(True)
    assert not old[0].is_alive() and not old[1].is_alive()
    alive = [t for t in threading.enumerate() if t in (feed.thread, feed.thread_log)]
    assert len(alive) == 2


def test_enable_disable_cycles_keep_no_state_behind(sidecar):
    """One exit callback per process, whatever the number of enables; a
    disabled publisher is held by nothing of the module."""
    import gc
    import weakref

    feed = Recordfeed()  # the process's callback is registered by now
    callbacks = len(threading._threading_atexits)
    try:
        for _ in range(5):
            feed.set_enabled(False)
            feed.set_enabled(True)
        assert len(threading._threading_atexits) == callbacks
    finally:
        feed.set_enabled(False)
    old = feed.thread
    assert not vars(old).keys() - vars(threading.Thread()).keys()  # its run is released
    ref = weakref.ref(feed)
    del feed, old
    gc.collect()
    assert ref() is None


def test_disabling_a_publisher_that_never_started(feeds, log):
    feed = feeds(False)
    feed.set_enabled(False)
    assert log.messages == ["Disabling recordfeed"]


# ---------------------------------------------------------------- statistics


def drive_stats(feed, monkeypatch, interval, items, total):
    """One statistics period with a fake clock: during the sleep the
    publisher 'accepts' `items` records and 'spends' `total` seconds flushing."""
    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        feed._items_processed = items
        feed._time_processing_total = total
        feed.is_enabled = False  # end after this period

    monkeypatch.setattr(recordfeed, "time", types.SimpleNamespace(sleep=sleep, time=time.time))
    feed.is_enabled = True
    feed._items_processed = 0
    feed._time_processing_total = 99
    feed._log_stats(interval)
    return sleeps


@pytest.mark.parametrize("interval,items,total,lines", [
    (60, 5, 0.25, ["Added 5 items in the last 60 seconds (overhead time: 0.25)"]),
    (60, 0, 0, ["Added 0 items in the last 60 seconds (overhead time: 0)"]),
    (0.5, 7, 0.5, ["Added 7 items in the last 0.5 seconds (overhead time: 0.5)",
                   "Overhead time is greater than the interval (0.5), consider increasing the "
                   "interval_s, disk_io or number of workers."]),
    (2, 1, 3.5, ["Added 1 items in the last 2 seconds (overhead time: 3.5)",
                 "Overhead time is greater than the interval (2), consider increasing the "
                 "interval_s, disk_io or number of workers."]),
])
def test_statistics_lines(feeds, log, monkeypatch, interval, items, total, lines):
    feed = feeds(False, sim_id="sim-4")
    assert drive_stats(feed, monkeypatch, interval, items, total) == [interval]
    assert log.calls == [(line, ["sim-4"]) for line in lines]
    assert feed._items_processed == 0  # zeroed at the end of the period


def test_statistics_period_sleeps_through_a_replaced_time_module(feeds, sidecar, log,
                                                                monkeypatch):
    periods = []

    def sleep(seconds):
        if seconds != 0.01:  # the flush loop's pause
            periods.append(seconds)
        time.sleep(0.01)

    monkeypatch.setattr(recordfeed, "time", types.SimpleNamespace(sleep=sleep, time=time.time))
    feed = feeds(sim_id="sim-6")
    assert wait_until(lambda: "Added 0 items in the last 60 seconds (overhead time: 0)"
                      in log.messages, timeout=5)
    feed.set_enabled(False)
    assert periods and set(periods) == {60}


def test_statistics_thread_with_a_short_interval(feeds, sidecar, log):
    feed = feeds(sim_id="sim-5")
    for i in range(3):
        feed.add_item(record(i))
    extra = threading.Thread(target=feed._log_stats, args=(0.2,))
    extra.start()
    assert wait_until(lambda: any(m.startswith("Added 3 items in the last 0.2 seconds")
                                  for m in log.messages), timeout=5)
    feed.set_enabled(False)
    extra.join(5)
    assert not extra.is_alive()


# ---------------------------------------------------------------- interpreter shutdown

CHILD = textwrap.dedent("""
    import sys
    import threading
    from korvantis.grpc.server.recordfeed import Recordfeed
    from korvantis.proto.korvantis.v1 import main_pb2 as api

    if sys.argv[2] == "without-hook":  # as before Python 3.9
        del threading._register_atexit
    feed = Recordfeed(False, sim_id="child")
    feed.publish_timeout_s = float(sys.argv[1])
    feed.set_enabled(True)
    for i in range(3):
        feed.add_item({"run_id": "r", "sim_id": "child", "method": "Close",
                       "category": "req", "data": api.CloseRequest()})
    print("added", flush=True)
    # the program ends here, with the publisher still enabled
""")


@pytest.mark.parametrize("delay,timeout,send_fails,hook", [
    (0.0, 5.0, False, "with-hook"),
    (5.0, 0.5, True, "with-hook"),
    (0.0, 5.0, False, "without-hook"),
])
def test_process_with_a_running_publisher_exits(sidecar, delay, timeout, send_fails, hook):
    """At shutdown the pending entries are sent once (bounded by the time-out)
    and the process exits normally."""
    sidecar.delay = delay
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", CHILD, str(timeout), hook], capture_output=True,
                          text=True, timeout=30)
    elapsed = time.monotonic() - started
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "added\n"
    assert elapsed < 20
    requests = sidecar.wait_for_requests(1, timeout=5)
    assert len(requests) == 1  # sent once
    ids = entry_ids(requests)
    assert len(ids) == len(set(ids)) == 3
    assert ("timed out" in proc.stderr) is send_fails  # a failed send is logged as usual
