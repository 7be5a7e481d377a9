"""korvantis demo: serve the reference simulator and drive it from a client.

``python -m korvantis.demo`` (or ``make demo``) does what a new user does by
hand:

1. starts the simulator host with the reference simulator (CartPole) as a
   child process on a free loopback port::

       python -m korvantis.serve --sim korvantis.examples.gymworld:Gymworld --port 0

   and reads the port from its ``serving on HOST:PORT`` line;
2. connects a :class:`~korvantis.grpc.client.simlink.Simlink` and runs
   ``init`` (``Make``, then both spaces);
3. runs reset/step episodes for a few seconds with a random policy that samples
   the action space locally, the reward computed on the client;
4. prints what it saw, and stops the server.

Options: ``--seconds`` (how long to step, default 3) and ``--quiet`` (hide the
client's log lines).
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

SIMULATOR = "korvantis.examples.gymworld:Gymworld"
SERVING = re.compile(r"serving on (\S+):(\d+)")
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0


class ServerError(RuntimeError):
    """The simulator host did not start, or a call of the demo failed."""


class Host:
    """The simulator host, run as ``python -m korvantis.serve`` in a child."""

    def __init__(self, simulator=SIMULATOR):
        self.simulator = simulator
        self.process = None
        self.address = None
        self._stderr = tempfile.TemporaryFile(mode="w+")

    def start(self):
        """Start the host as a child process and return its address, ``HOST:PORT``, once it
        prints it. Raises ServerError, after stopping the child, when the host ends first or
        does not report within ``START_TIMEOUT`` seconds."""
        cmd = [sys.executable, "-m", "korvantis.serve", "--sim", self.simulator,
               "--host", "127.0.0.1", "--port", "0"]
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr,
                                        env=env, text=True)
        deadline = time.monotonic() + START_TIMEOUT
        seen = []
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                line = self.process.stdout.readline()
                if not line:  # the child closed its output: it has ended
                    break
                seen.append(line)
                match = SERVING.search(line)
                if match:
                    self.address = f"{match.group(1)}:{match.group(2)}"
                    return self.address
            elif self.process.poll() is not None:
                break
        self.stop()
        raise ServerError("the simulator host did not start:\n" + "".join(seen) + self.errors())

    def errors(self):
        """Return what the host has written to standard error so far."""
        self._stderr.seek(0)
        return self._stderr.read()

    def close(self):
        """Stop the host and let go of its captured standard error."""
        code = self.stop()
        self._stderr.close()
        return code

    def stop(self):
        """Ask the host to stop (as Ctrl-C does), then insist."""
        proc = self.process
        if proc is None or proc.poll() is not None:
            return proc.returncode if proc else None
        proc.send_signal(signal.SIGINT)
        try:
            return proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                return proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                return proc.wait()
        finally:
            if proc.stdout:
                proc.stdout.close()


def run_episodes(sim, seconds):
    """Reset/step episodes with a random policy until `seconds` have passed.

    Returns (episode lengths, episode returns, steps, elapsed seconds); an
    episode still running when time is up is not counted.
    """
    space = sim.action_space
    space.seed(0)
    lengths, returns = [], []
    steps = 0
    start = time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        if sim.reset() is None:
            raise ServerError("reset failed (see the log line above)")
        length, total = 0, 0.0
        while True:
            result = sim.step(space.sample())
            if result is None:
                raise ServerError("step failed (see the log line above)")
            _obs, reward, terminated, truncated, _info = result
            steps += 1
            length += 1
            total += reward
            if terminated or truncated:
                lengths.append(length)
                returns.append(total)
                break
            if time.perf_counter() >= deadline:
                break
    return lengths, returns, steps, time.perf_counter() - start


def main(argv=None):
    """Run the demo with the options in ``argv`` (default: the command line) and return the
    exit status: 0 when it ran, 1 when the host or a call failed (the reason is printed on
    standard error)."""
    parser = argparse.ArgumentParser(prog="python -m korvantis.demo", description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to step (default 3)")
    parser.add_argument("--quiet", action="store_true", help="hide the client's log lines")
    args = parser.parse_args(argv)
    # Keep our lines in order with the log lines (standard error) when piped.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)
    if args.quiet:
        os.environ.setdefault("KORVANTIS_LOG_LEVEL", "WARNING")

    from korvantis.grpc.client.simlink import Simlink

    # The host is stopped on every way out: a failure, Ctrl-C, or a SIGTERM
    # (turned into SystemExit so that the `finally` runs).
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    host = Host()
    status = 1
    try:
        print(f"Starting the simulator host: python -m korvantis.serve --sim {SIMULATOR} --port 0")
        address = host.start()
        print(f"Simulator served on {address}")
        status = drive(Simlink, address, args.seconds)
    except ServerError as e:
        print(e, file=sys.stderr)
    finally:
        code = host.close()
        signal.signal(signal.SIGTERM, previous)
    if status == 0:
        print(f"Simulator host stopped (exit status {code}).")
    return status


def drive(Simlink, address, seconds):
    """Connect, init, run episodes for `seconds` and print what was seen;
    0 on success, 1 when init fails (ServerError when a call fails)."""
    # CartPole pays 1 for every step; the client computes the reward itself.
    sim = Simlink("demo-run", "demo-sim", "CartPole-v1", address,
                  {"reward_func": lambda obs: 1.0})
    sim.init()
    if getattr(sim, "observation_space", None) is None or getattr(sim, "action_space", None) is None:
        print("init failed (see the log lines above)", file=sys.stderr)
        return 1
    print()
    print(f"Environment spec id:  {sim.spec.id}")
    print(f"  max episode steps:  {sim.spec.max_episode_steps}")
    print(f"  reward threshold:   {sim.spec.reward_threshold}")
    print(f"Observation space:    {sim.observation_space}")
    print(f"Action space:         {sim.action_space}")
    print()
    print(f"Running random-policy episodes for {seconds:g} s ...")
    lengths, returns, steps, elapsed = run_episodes(sim, seconds)
    s, a, r, s_next, a_next = sim.state()
    sim.close()

    print(f"Episodes run:         {len(lengths)}")
    if lengths:
        print(f"Mean episode length:  {sum(lengths) / len(lengths):.1f} steps "
              f"(shortest {min(lengths)}, longest {max(lengths)})")
        print(f"Mean episode return:  {sum(returns) / len(returns):.1f}")
    print(f"Steps:                {steps} in {elapsed:.2f} s = {steps / elapsed:.0f} steps/s "
          f"({1e6 * elapsed / max(steps, 1):.0f} us per step, resets included)")
    print(f"Last transition:      action {a_next}, server-side reward {r}, observation {s_next}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
