"""Benchmark: what the historian adds to an in-process `Relaygate.Step`.

One step of `Relaygate.Step` (the servicer's own work: deserialize the action,
call the simulator, serialize the observation and info, build the response,
hand over two historian records) measured with the historian off and on, for
three observation sizes:

* cartpole   a float32 array of 4 (a CartPole observation)
* frame      an 84x84x3 uint8 frame
* 1mib       1 MiB of uint8

The simulator returns a prebuilt observation, so the step is the servicer's
work and nothing else: the ratio on/off is the historian's cost on the serving
thread. Two ways of running the historian:

* on/handover  publishing enabled but no flush thread running: every record is
               encoded and appended, and the pending list is dropped between
               rounds. This is the cost on the serving thread alone.
* on/python    as on/handover, with the record text and the entry id made the
               way they were before the native record encoder: `json.dumps`
               with `Textifier` (pure-Python `MessageToJson`) and
               `uuid.uuid4` (taken by replacing the module's `json` and `uuid`
               globals with stand-ins that forward to the real modules).
* on/sidecar   publishing enabled as a host runs it, its flush thread posting
               to a stand-in sidecar in a child process (a loopback HTTP
               server answering 200). The flush thread's work (the batch's
               JSON body, the request) shares the GIL with the serving thread.

* floor        the step with the historian off, plus the least that any
               encoder of the two records must do on the serving thread: write
               texts of the records' lengths into fresh strings and keep them
               in a list dropped between rounds, as the pending list is. It
               costs little for small records, but a large record's text is
               written into memory that is not in the cache (and is often
               newly mapped); for a 1 MiB observation that alone is about the
               off-path step again, before the base64 itself is computed.

Also prints the hand-over cost of one record (`Recordfeed.add_item` of the
step's response record) against `json.dumps(record, cls=Textifier)` as it
ran before the native record encoder (pure-Python `MessageToJson`).

Goal: on/handover <= 2.0 for every size (and on/floor, the part that any
encoder could still save, near 1). Each figure is the best of several
interleaved rounds, all modes in one process (for 1 MiB the allocator's state,
whether big blocks are mapped afresh or reused, moves every figure by a lot;
interleaving keeps it the same for all).

    python bench/historian.py [--seconds S] [--rounds N]
"""

import argparse
import json
import os
import sys
import time

# The sidecar stand-in, a child process of its own, as bench/step.py runs it.
from step import Sidecar

GOAL = 2.0
SIZES = ("cartpole", "frame", "1mib")


def observation(size):
    import numpy as np

    if size == "cartpole":
        return np.array([0.01, -0.02, 0.03, -0.04], dtype=np.float32)
    if size == "frame":
        return np.arange(84 * 84 * 3, dtype=np.uint8).reshape(84, 84, 3)
    return np.frombuffer(os.urandom(1 << 20), dtype=np.uint8)


# ------------------------------------------------------------------ measuring

def make_servicer(size, mode):
    """A Relaygate over a simulator that returns a prebuilt observation;
    `mode` is "off", "handover", "python" or "sidecar"."""
    from korvantis.grpc.server.relaygate import Relaygate
    from korvantis.grpc.server.worldbase import Worldbase

    obs = observation(size)

    class Fixed(Worldbase):
        def Step(self, action):
            return obs, 1.0, False, False, {}

    for name in ("Make", "Reset", "Close", "State", "ObservationSpaceInfo", "ActionSpaceInfo",
                 "ActionSpaceSample", "SetScenario", "GetScenario", "SetRenderMode",
                 "GetRenderMode", "GetRender"):
        if getattr(getattr(Fixed, name, None), "__isabstractmethod__", False):
            setattr(Fixed, name, lambda self, *a: None)
    Fixed.__abstractmethods__ = frozenset()

    servicer = Relaygate(Fixed, mode == "sidecar")
    if mode in ("handover", "python"):
        feed = servicer._recordfeed
        feed.is_enabled = True
        feed._batch = []
        feed._items_processed = 0
    return servicer


class Forwarding:
    """A stand-in for a module global that forwards to the module."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)


def time_steps(servicer, request, seconds, chunk, python=False, texts=()):
    """Seconds per step: steps run `chunk` at a time through one Step stream,
    the pending list dropped between chunks (outside the timing). With
    `texts` (lengths), each step also keeps fresh strings of those lengths."""
    from korvantis.grpc.server import recordfeed

    requests = [request] * chunk
    feed = servicer._recordfeed
    total = 0.0
    steps = 0
    kept = []
    if python:
        recordfeed.json, recordfeed.uuid = Forwarding(json), Forwarding(recordfeed.uuid)
    try:
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline or steps == 0:
            start = time.perf_counter()
            if texts:
                for _ in servicer.Step(iter(requests), None):
                    for n in texts:
                        kept.append("A" * n)
            else:
                for _ in servicer.Step(iter(requests), None):
                    pass
            total += time.perf_counter() - start
            steps += chunk
            kept = []
            if hasattr(feed, "_batch") and not feed.thread_alive():
                feed._batch = []
    finally:
        if python:
            recordfeed.json, recordfeed.uuid = json, recordfeed.uuid._module
    return total / steps


def add_thread_probe(servicer):
    feed = servicer._recordfeed
    thread = getattr(feed, "thread", None)
    feed.thread_alive = (lambda: thread is not None and thread.is_alive())


def record_lengths(servicer, request):
    """The lengths of the record texts of one step of `servicer` (enabled)."""
    feed = servicer._recordfeed
    feed._batch = []
    for _ in servicer.Step(iter([request]), None):
        pass
    lengths = [len(entry["event"]) for entry in feed._batch]
    feed._batch = []
    return lengths


def record_costs(size, seconds):
    """Seconds per `add_item` of the step's response record, native path and
    the pure-Python encoding it replaces."""
    import numpy as np

    from korvantis.grpc.server.recordfeed import Recordfeed
    from korvantis.proto.korvantis.v1 import main_pb2 as api
    from korvantis.utils.serializer import Serializer
    from korvantis.utils.textifier import Textifier

    response = api.StepResponse(observation=Serializer.serialize(observation(size)), reward=1.0,
                                info=Serializer.serialize({"k": np.int64(1)}))
    record = {"run_id": "run-1", "sim_id": "sim-unknown", "method": "Step", "category": "res",
              "data": response}
    feed = Recordfeed(is_enabled=False)
    feed.is_enabled = True
    feed._items_processed = 0

    def native():
        feed._batch = []
        feed.add_item(record)

    def python():
        json.dumps(record, cls=Textifier)

    out = {}
    for name, fn in (("native", native), ("python", python)):
        fn()
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            fn()
            n += 1
        out[name] = (time.perf_counter() - start) / n
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=0.5, help="per measurement")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    sidecar = Sidecar()
    os.environ["DAPR_HTTP_PORT"] = str(sidecar.port)
    try:
        import numpy as np

        from korvantis.proto.korvantis.v1 import main_pb2 as api
        from korvantis.utils.serializer import Serializer

        request = api.StepRequest(action=Serializer.serialize(np.int64(1)))
        modes = ("off", "handover", "python", "sidecar", "floor")
        print("us per step, and its ratio to the step with the historian off; handover over "
              "floor; then us per response record")
        print(f"{'size':9} {'off':>7} " + " ".join(f"{m:>9} {'ratio':>6}" for m in modes[1:])
              + f" {'on/floor':>8}   record: {'native':>7} {'python':>7}")
        worst = 0.0
        for size in SIZES:
            chunk = 20 if size == "1mib" else 200
            servicers = {mode: make_servicer(size, "off" if mode == "floor" else mode)
                         for mode in modes}
            for s in servicers.values():
                add_thread_probe(s)
            lengths = record_lengths(servicers["handover"], request)
            best = {mode: float("inf") for mode in servicers}
            for _ in range(args.rounds):
                for mode, s in servicers.items():
                    best[mode] = min(best[mode], time_steps(
                        s, request, args.seconds, chunk, python=mode == "python",
                        texts=lengths if mode == "floor" else ()))
            servicers["sidecar"]._recordfeed.set_enabled(False)
            rec = record_costs(size, args.seconds)
            worst = max(worst, best["handover"] / best["off"])
            print(f"{size:9} {best['off'] * 1e6:7.1f} "
                  + " ".join(f"{best[m] * 1e6:9.1f} {best[m] / best['off']:6.2f}"
                             for m in modes[1:])
                  + f" {best['handover'] / best['floor']:8.2f}"
                  + f"   record: {rec['native'] * 1e6:7.1f} {rec['python'] * 1e6:7.1f}")
        print(f"historian on/off (hand-over), worst: {worst:.2f} (goal <= {GOAL})")
    finally:
        sidecar.stop()


if __name__ == "__main__":
    main()
