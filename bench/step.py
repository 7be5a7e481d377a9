"""Benchmark: `Simlink.step` round trips against the floor of bare gRPC.

Measured in one run, every server in a child process on loopback as users run
it:

* simlink       `Simlink.step` against the reference simulator (CartPole)
                 served by ``python -m korvantis.serve``: encode the action,
                 one new stream per step, decode observation and info, reward
                 computed on the client;
* floor/stream  a bare gRPC echo server and client exchanging the same
                 request and response messages (prebuilt), one stream per step
                 as `Simlink` does, with the host's server options and worker
                 pool and the client channel's options;
* floor/long    the same echo over one long stream (one round trip per
                 message).

Both with the historian off and on (on: the host runs with ``--historian`` and
``DAPR_HTTP_PORT`` points at a loopback HTTP server answering 200, in place of
the pub/sub sidecar). Prints round trips per second and the ratios of time per
step to the one-stream-per-step floor. Goals: simlink / floor-stream <= 1.1
with the historian off and <= 2.0 with it on. Then splits the time over the
floor into the client's own work and the servicer's (each measured in-process
without the network) and the rest.

Timings on a loaded machine vary by some 10% or more; each rate is the best of
several interleaved rounds, and simlink / floor-stream is the median of the
ratios of short blocks of each run back to back (ABBA order), so that a load
that comes and goes weighs on both alike.

    python bench/step.py [--seconds S] [--rounds N] [--clients 1,2,4,8]
"""

import argparse
import http.server
import os
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent import futures

SERVING = re.compile(r"serving on (\S+):(\d+)")
SIMULATOR = "korvantis.examples.gymworld:Gymworld"
GOALS = {False: 1.1, True: 2.0}


# ------------------------------------------------------------------ messages

def messages():
    """The request and response of one CartPole step, as Simlink and the
    reference server build them."""
    import numpy as np

    from korvantis.proto.korvantis.v1 import main_pb2 as api
    from korvantis.utils.serializer import Serializer

    request = api.StepRequest(action=Serializer.serialize(np.int64(1)))
    observation = np.array([0.01, -0.02, 0.03, -0.04], dtype=np.float32)
    response = api.StepResponse(observation=Serializer.serialize(observation), reward=1.0,
                                terminated=False, truncated=False,
                                info=Serializer.serialize({}))
    return request, response


# ------------------------------------------------------------------ echo server (child)

def serve_until_signalled(port):
    """Child mode's tail: say where it serves, then wait for SIGINT or SIGTERM."""
    print(f"serving on 127.0.0.1:{port}", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    stop.wait()


def serve_echo():
    """Child mode: a bare gRPC server whose Step answers every request with the
    prebuilt response; the host's options and worker pool size."""
    import grpc

    from korvantis.proto.korvantis.v1 import main_pb2_grpc as api_grpc
    from korvantis.serve import DEFAULT_WORKERS, SERVER_OPTIONS

    _, response = messages()

    class Echo(api_grpc.KorvantisServicer):
        def Step(self, request_iterator, context):
            for _ in request_iterator:
                yield response

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=DEFAULT_WORKERS),
                         options=SERVER_OPTIONS)
    api_grpc.add_KorvantisServicer_to_server(Echo(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    serve_until_signalled(port)
    server.stop(None)


# ------------------------------------------------------------------ children

class Child:
    def __init__(self, cmd, env=None):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=dict(os.environ, PYTHONUNBUFFERED="1",
                                                         **(env or {})))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    break
                m = SERVING.search(line)
                if m:
                    self.address = f"{m.group(1)}:{m.group(2)}"
                    return
            elif self.proc.poll() is not None:
                break
        self.stop()
        raise RuntimeError(f"server did not start: {cmd}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def reference_host(historian, sidecar_port):
    cmd = [sys.executable, "-m", "korvantis.serve", "--sim", SIMULATOR, "--port", "0"]
    env = {"KORVANTIS_LOG_LEVEL": "WARNING"}
    if historian:
        cmd.append("--historian")
        env["DAPR_HTTP_PORT"] = str(sidecar_port)
    return Child(cmd, env)


def echo_host():
    return Child([sys.executable, os.path.abspath(__file__), "--serve-echo"])


# ------------------------------------------------------------------ sidecar stand-in (child)

def serve_sidecar():
    """Child mode: a loopback HTTP server answering 200 to every POST, in
    place of the pub/sub sidecar. Prints its port, and the number of posts
    received when stopped."""
    posts = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(n)
            posts[0] += 1
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    serve_until_signalled(server.server_address[1])
    server.shutdown()
    print(f"posts {posts[0]}", flush=True)


class Sidecar(Child):
    def __init__(self):
        super().__init__([sys.executable, os.path.abspath(__file__), "--serve-sidecar"])
        self.port = int(self.address.rsplit(":", 1)[1])
        self.posts = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            out, _ = self.proc.communicate(timeout=10)
            m = re.search(r"posts (\d+)", out or "")
            self.posts = int(m.group(1)) if m else None
        super().stop()


# ------------------------------------------------------------------ socketpair ping-pong (child)

def serve_socket(fd):
    """Child mode: read one request's bytes from the socket `fd`, answer the
    response's bytes, until the peer closes."""
    request, response = messages()
    want, answer = len(request.SerializeToString()), response.SerializeToString()
    sock = socket.socket(fileno=fd)
    buf = bytearray(want)
    view = memoryview(buf)
    while True:
        got = 0
        while got < want:
            n = sock.recv_into(view[got:])
            if not n:
                return
            got += n
        sock.sendall(answer)


def floor_socket(seconds):
    """Round trips per second of the step's bytes over a socketpair with a
    child process: the request serialized, sent, the response received and
    parsed, as gRPC does for each message."""
    from korvantis.proto.korvantis.v1 import main_pb2 as api

    request, response = messages()
    size = len(response.SerializeToString())
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-socket",
                              str(theirs.fileno())], pass_fds=[theirs.fileno()])
    theirs.close()
    buf = bytearray(size)
    view = memoryview(buf)
    parse = api.StepResponse.FromString

    def step():
        ours.sendall(request.SerializeToString())
        got = 0
        while got < size:
            got += ours.recv_into(view[got:])
        parse(bytes(buf))

    try:
        return time_loop(step, seconds)
    finally:
        ours.close()
        child.wait(10)


# ------------------------------------------------------------------ clients

def time_loop(step, seconds, warmup=200):
    """Round trips per second of `step()` over `seconds` (after a warm-up).

    `step` may return a number of seconds spent outside the round trip (a
    reset between episodes) to leave out of the measure."""
    for _ in range(warmup):
        step()
    n = 0
    spent = 0.0
    clock = time.perf_counter
    end = clock() + seconds
    while clock() < end:
        t0 = clock()
        untimed = step()
        spent += clock() - t0 - (untimed or 0.0)
        n += 1
    return n / spent


def floor_stream_session(address):
    """The floor's step on a new channel to `address`, and the channel's close."""
    import grpc

    from korvantis.proto.korvantis.v1 import main_pb2_grpc as api_grpc
    from korvantis.serve import MESSAGE_SIZE_OPTIONS  # as Simlink's channel

    request, _ = messages()
    channel = grpc.insecure_channel(address, options=MESSAGE_SIZE_OPTIONS)
    stub = api_grpc.KorvantisStub(channel)

    def step():
        responses = stub.Step(iter([request]))
        next(responses)

    return step, channel.close


def floor_stream(address, seconds):
    step, close = floor_stream_session(address)
    try:
        return time_loop(step, seconds)
    finally:
        close()


def floor_long(address, seconds):
    import grpc

    from korvantis.proto.korvantis.v1 import main_pb2_grpc as api_grpc
    from korvantis.serve import MESSAGE_SIZE_OPTIONS  # as Simlink's channel

    request, _ = messages()
    channel = grpc.insecure_channel(address, options=MESSAGE_SIZE_OPTIONS)
    stub = api_grpc.KorvantisStub(channel)
    outbox = queue.SimpleQueue()
    done = object()
    responses = stub.Step(iter(outbox.get, done))

    def step():
        outbox.put(request)
        next(responses)

    try:
        return time_loop(step, seconds)
    finally:
        outbox.put(done)
        for _ in responses:
            pass
        channel.close()


def simlink_session(address, shared=False):
    """Simlink's step (an episode's end resets, unmeasured) on a Simlink made
    and initialised against `address`, and the close of its channel."""
    import logging

    from korvantis.grpc.client.simlink import Simlink

    logging.getLogger("korvantis").setLevel(logging.WARNING)
    sim = Simlink("bench", "bench", "CartPole-v1", address, {"reward_func": lambda obs: 1.0})
    sim.init()
    if sim.action_space is None:
        raise RuntimeError("Simlink.init failed")
    space = sim.action_space
    space.seed(0)
    sim.reset()

    clock = time.perf_counter
    actions = [space.sample() for _ in range(1000)]  # the policy is not measured
    index = [0]

    def step():
        index[0] = (index[0] + 1) % len(actions)
        result = sim.step(actions[index[0]])
        if result is None and not shared:
            raise RuntimeError("Simlink.step failed")
        # Episode over (or, with clients sharing the simulator, ended by
        # another): reset, not measured.
        if result is None or result[2] or result[3]:
            t0 = clock()
            sim.reset()
            return clock() - t0
        return 0.0

    return step, sim.channel.close


def simlink(address, seconds, shared=False):
    step, close = simlink_session(address, shared)
    try:
        return time_loop(step, seconds)
    finally:
        close()


def paired(steps, block, pairs):
    """Time per step of each of the two `steps` over `pairs` pairs of blocks
    of `block` seconds, run back to back in ABBA order so that both see the
    same load of the machine. Returns each one's best rate and the median of
    the pairs' ratios (time per step of the first over the second's)."""
    for step in steps:
        for _ in range(200):  # warm-up
            step()
    best = [0.0, 0.0]
    ratios = []
    for i in range(pairs):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        rates = [0.0, 0.0]
        for k in order:
            rates[k] = time_loop(steps[k], block, warmup=0)
            best[k] = max(best[k], rates[k])
        ratios.append(rates[1] / rates[0])
    ratios.sort()
    return best, ratios[len(ratios) // 2]


# ------------------------------------------------------------------ where the time goes

def client_work(seconds):
    """In-process cost of `Simlink.step` without the network: the stub's Step
    hands back the prebuilt response at once. What remains is the client's
    own work (wrapper, encode the action, decode observation and info, reward)."""
    import numpy as np

    from korvantis.grpc.client.simlink import Simlink

    _, response = messages()

    class Stub:
        def Step(self, requests):
            for _ in requests:
                pass
            return iter([response])

    sim = Simlink("bench", "bench", "CartPole-v1", "unused", {"reward_func": lambda obs: 1.0})
    sim.client = Stub()
    action = np.int64(1)
    return time_loop(lambda: sim.step(action) and None, seconds)


def server_work(seconds, historian):
    """In-process cost of `Relaygate.Step` for one request of a stream, with
    the reference simulator, without the network."""
    from korvantis.examples.gymworld import Gymworld
    from korvantis.grpc.server.relaygate import Relaygate

    request, _ = messages()
    servicer = Relaygate(Gymworld, historian)
    servicer.Reset(None, None)
    try:
        def step():
            response = next(servicer.Step(iter([request]), None))
            if response.terminated or response.truncated:
                t0 = time.perf_counter()
                servicer.Reset(None, None)
                return time.perf_counter() - t0
            return 0.0

        return time_loop(step, seconds)
    finally:
        feed = servicer._recordfeed
        if historian and getattr(feed, "thread", None) is not None:
            feed.set_enabled(False)


# ------------------------------------------------------------------ main

def measure(seconds, rounds, historian, sidecar):
    """Best rates, and simlink's ratio to floor/stream as the median of paired
    blocks (5 per round, each a fifth of `seconds`)."""
    best = {"simlink": 0.0, "floor/stream": 0.0, "floor/long": 0.0, "floor/socket": 0.0}
    echo = echo_host()
    host = reference_host(historian, sidecar.port)
    sessions = []
    try:
        sessions.append(simlink_session(host.address))
        sessions.append(floor_stream_session(echo.address))
        (best["simlink"], best["floor/stream"]), ratio = paired(
            [session[0] for session in sessions], seconds / 5, 5 * rounds)
        for _ in range(rounds):  # interleaved, best of `rounds`
            best["floor/long"] = max(best["floor/long"], floor_long(echo.address, seconds))
            best["floor/socket"] = max(best["floor/socket"], floor_socket(seconds))
    finally:
        for _, close in sessions:
            close()
        host.stop()
        echo.stop()
    return best, ratio


# ------------------------------------------------------------------ one host, many clients

def run_client(address, seconds):
    """Child mode: Simlink steps against `address` for `seconds`; prints the rate."""
    import logging

    logging.disable(logging.CRITICAL)  # clients share one simulator: steps may fail
    print(f"rate {simlink(address, seconds, shared=True):.1f}", flush=True)


def served_rate(clients, seconds):
    """Steps per second that one host (historian off) serves to `clients`
    client processes stepping at once: the sum of their rates."""
    host = reference_host(False, 0)
    try:
        procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client",
                                   host.address, str(seconds)], stdout=subprocess.PIPE,
                                  text=True) for _ in range(clients)]
        rates = []
        for p in procs:
            out, _ = p.communicate(timeout=120 + seconds)
            m = re.search(r"rate (\S+)", out or "")
            if not m:
                raise RuntimeError("a client process failed")
            rates.append(float(m.group(1)))
        return sum(rates)
    finally:
        host.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--serve-echo", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve-sidecar", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve-socket", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--historian", choices=["off", "on", "both"], default="both")
    parser.add_argument("--clients", default="1,2,4,8",
                        help="client process counts for the served-rate table ('' to skip)")
    args = parser.parse_args()
    if args.serve_echo:
        return serve_echo()
    if args.serve_sidecar:
        return serve_sidecar()
    if args.serve_socket is not None:
        return serve_socket(args.serve_socket)
    if args.client:
        return run_client(args.client[0], float(args.client[1]))

    sidecar = Sidecar()
    modes = {"off": [False], "on": [True], "both": [False, True]}[args.historian]
    ok = True
    print(f"Simlink.step vs bare gRPC on loopback ({args.rounds} x {args.seconds:g} s, best)")
    try:
        for historian in modes:
            best, ratio = measure(args.seconds, args.rounds, historian, sidecar)
            floor = best["floor/stream"]
            goal = GOALS[historian]
            ok &= ratio <= goal
            print(f"\nhistorian {'on ' if historian else 'off'}"
                  + (" (sidecar stand-in in its own process)" if historian else ""))
            for name, rate in best.items():
                print(f"  {name:13s} {rate:9.0f} round trips/s  {1e6 / rate:7.1f} us"
                      f"  x{floor / rate:5.2f} of floor/stream")
            print(f"  simlink / floor/stream = {ratio:.2f}  (median of {5 * args.rounds} paired "
                  f"blocks; goal <= {goal}: {'met' if ratio <= goal else 'MISSED'})")
            print(f"  simlink / floor/long   = {best['floor/long'] / best['simlink']:.2f}")
            print(f"  simlink / floor/socket = {best['floor/socket'] / best['simlink']:.2f}")
            if historian:
                os.environ["DAPR_HTTP_PORT"] = str(sidecar.port)
            client_us = 1e6 / client_work(min(args.seconds, 1.0))
            server_us = 1e6 / server_work(min(args.seconds, 1.0), historian)
            extra_us = 1e6 / floor * (ratio - 1)
            print(f"  where the time over the floor goes ({extra_us:.0f} us per step):")
            print(f"    client work in-process (no network): {client_us:6.1f} us")
            print(f"    Relaygate.Step + simulator in-process: {server_us:6.1f} us")
            print(f"    the rest (that work run cache-cold between gRPC's per-stream "
                  f"threads, GIL hand-offs, noise): "
                  f"{extra_us - client_us - server_us:6.1f} us")
        counts = [int(c) for c in args.clients.split(",") if c.strip()]
        if counts:
            print("\none host (historian off), N client processes stepping at once:")
            for n in counts:
                rate = served_rate(n, max(2.0, 2 * args.seconds))
                print(f"  {n} client{'s' if n > 1 else ' '}  {rate:7.0f} steps/s served"
                      f"  ({rate / n:6.0f} per client)", flush=True)
    finally:
        sidecar.stop()
        if sidecar.posts is not None:
            print(f"\nsidecar stand-in received {sidecar.posts} posts")
    return 0  # goals are reported, not enforced: timings vary between machines


if __name__ == "__main__":
    sys.exit(main())
