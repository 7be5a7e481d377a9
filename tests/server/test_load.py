"""Many clients against one served simulator with the historian on."""

import collections
import json
import signal
import threading
import time

import grpc
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as api
from korvantis.proto.korvantis.v1 import main_pb2_grpc
from korvantis.utils.serializer import Serializer

CLIENTS = 8
STEPS = 500


@pytest.mark.slow
def test_concurrent_clients_with_historian(host_process, sidecar):
    """The host runs in a child process, as users run it; the clients and the
    sidecar stand-in run here."""
    host = host_process("--sim", "korvantis.examples.gymworld:Gymworld", "--historian",
                        "--workers", str(CLIENTS * 2),
                        env={"DAPR_HTTP_PORT": str(sidecar.port)})
    address = host.wait_serving()
    action = Serializer.serialize(1)
    answered = collections.Counter()
    calls = collections.Counter()  # every call, by operation
    lock = threading.Lock()
    errors = []
    start = threading.Barrier(CLIENTS)

    def client(k):
        mine = collections.Counter()
        try:
            with grpc.insecure_channel(address) as channel:
                stub = main_pb2_grpc.KorvantisStub(channel)
                grpc.channel_ready_future(channel).result(timeout=10)
                start.wait(timeout=10)
                stub.Reset(api.ResetRequest(), timeout=10)
                mine["Reset"] += 1
                for _ in range(STEPS):
                    # One stream per step, as the training-side client does.
                    (resp,) = stub.Step(iter([api.StepRequest(action=action)]), timeout=10)
                    mine["Step"] += 1
                    assert resp.HasField("observation")
                    if resp.terminated or resp.truncated:
                        stub.Reset(api.ResetRequest(), timeout=10)
                        mine["Reset"] += 1
        except Exception as exc:  # reported below
            errors.append(exc)
        with lock:
            calls.update(mine)
            answered[k] = mine["Step"]

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert answered == {k: STEPS for k in range(CLIENTS)}

    assert calls["Step"] == CLIENTS * STEPS
    expected = 2 * sum(calls.values())
    entries = sidecar.wait_for_entries(expected, timeout=30)
    time.sleep(1.2)  # a further age flush would bring any duplicate
    entries = sidecar.entries()
    ids = [e["entryId"] for e in entries]
    assert len(ids) == expected
    assert len(set(ids)) == expected
    kinds = collections.Counter(
        (event["method"], event["category"]) for event in map(json.loads, (e["event"] for e in entries)))
    assert kinds == {(op, category): n for op, n in calls.items() for category in ("req", "res")}
    host.proc.send_signal(signal.SIGTERM)
    assert host.wait(timeout=30) == 0
    assert len(sidecar.entries()) == expected  # nothing was left to send at exit
