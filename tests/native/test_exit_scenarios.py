"""How a process ends whatever its threads are doing in native code, each
scenario a small program run several times in child processes under a time
limit: the exit status, the lines the program prints, and no hang.

- A thread that the interpreter ends at exit (a daemon thread that wants the
  GIL back during the finalization) while user code runs under a native frame
  is stopped where that end reaches it: no crash, whatever the user code does.
- Nothing is held back earlier: atexit handlers, whether registered before or
  after the package's first import, start, join and wait for threads that use
  the package, and daemon threads may hold locks those handlers need.
- A subinterpreter cannot import the package, and the main interpreter goes on
  working.
"""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 4
TIME_LIMIT = 40

# Keeps the interpreter finalizing for 4 s: the object is freed with the
# module that holds it, once the finalization has begun, and sleeping
# releases the GIL to the daemon threads that wake meanwhile.
SLOW_FINALIZATION = """
    import sys, types

    class _Delay:
        def __del__(self, sleep=time.sleep):
            sleep(4.0)

    sys.modules["_slow_finalization"] = types.ModuleType("_slow_finalization")
    sys.modules["_slow_finalization"].delay = _Delay()
"""

# A bound whose first element's __float__ runs `body` while the space reader
# (native code, called as `reader`) converts it, on a daemon thread.
BOX_READER = """
    import inspect, threading, time
    from korvantis.utils.formunpacker import Formunpacker

    inside = threading.Event()

    def spin(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass

    class Slow:
        def __float__(self):
            inside.set()
            {body}
            return 0.5

    class Bound:
        def __init__(self, values):
            self.values = values

    class BoxLike:
        shape = [2]
        low = Bound([Slow(), 1.5])
        high = Bound([4.0, 4.0])

    threading.Thread(target=lambda: {reader}(BoxLike()), daemon=True).start()
    inside.wait()
"""


def box_reader(body, reader="Formunpacker.deserialize_space_box"):
    return BOX_READER.format(body=body, reader=reader)


# An agent trained on a daemon thread by `call`; its trainer runs `body`,
# then spins.
AGENT_TRAINING = """
    import inspect, threading
    from korvantis.agent.agent import Agent

    class Node:
        def __init__(self, id):
            self.id = id
        def get_id(self):
            return self.id
        def get_name(self):
            return self.id
        def is_trainable(self):
            return True
        def add_scenario(self, scenario):
            pass

    class Child:
        scenarios = []
        def get_id(self):
            return "s"
        def get_reward_func(self):
            return lambda *a: 0.0
        def is_trainable(self):
            return True

    training = threading.Event()

    class Trainer:
        def train(self, iters):
            training.set()
            {body}
            while True:
                sum(range(1000))

    class Runtime:
        def create_actor(self, cls, *args):
            return Node(args[0])
        def create_trainer(self, node, config, **kwargs):
            return Trainer()
        def create_demo(self, node, config):
            return None

    agent = Agent(Runtime(), {{}})
    agent.add_skill(Child())
    threading.Thread(target=lambda: {call}, daemon=True).start()
    training.wait()
    print("training")
"""

# name: (program, or its parts; the lines it prints[, its exit status if not 0])
SCENARIOS = {
    # A training runtime's trainer spins on a daemon thread under Agent.train.
    "agent_train_cpu_bound_trainer": (AGENT_TRAINING.format(body="pass", call="agent.train(1)"),
                                      ["training"]),
    # The trainer sleeps 3 s and wakes while the interpreter finalizes, under
    # the function behind the operation (what inspect.unwrap gives), called
    # directly.
    "unwrapped_agent_train_wakes_during_finalization": (
        [AGENT_TRAINING.format(body="time.sleep(3)",
                               call="inspect.unwrap(Agent.train)(agent, 1)"),
         SLOW_FINALIZATION], ["training"]),
    # An implicit call (__float__) made by native code, CPU-bound for 10 s.
    "dunder_cpu_bound": ([box_reader("spin(10)"), 'print("converting")'], ["converting"]),
    # The same call sleeps 3 s, and wakes while the interpreter finalizes:
    # after the program returns, and after it calls sys.exit.
    "dunder_wakes_during_finalization": ([box_reader("time.sleep(3)"), SLOW_FINALIZATION], []),
    "dunder_wakes_during_finalization_after_sys_exit": (
        [box_reader("time.sleep(3)"), SLOW_FINALIZATION, "sys.exit(3)"], [], 3),
    # The same, the reader called as the function behind the operation.
    "unwrapped_dunder_wakes_during_finalization": (
        [box_reader("time.sleep(3)", reader="inspect.unwrap(Formunpacker.deserialize_space_box)"),
         SLOW_FINALIZATION], []),
    # A decorated method (the decorator's wrapper is native) returns during the
    # finalization, into native code.
    "method_returns_during_finalization": (["""
        import threading, time
        from korvantis.decorators.trapfault import trapfault

        inside = threading.Event()

        class Worker:
            def handle_exception(self, e):
                pass

            @trapfault()
            def run(self):
                inside.set()
                time.sleep(3)
                return [1.5]

        threading.Thread(target=Worker().run, daemon=True).start()
        inside.wait()
    """, SLOW_FINALIZATION], []),
    # An atexit handler registered before the package's import starts a thread
    # that serializes, and joins it. CPython 3.12.0 and 3.12.1 themselves
    # refuse to start any thread once the interpreter is shutting down, atexit
    # handlers included, with or without the package (3.12.2 lets them again):
    # there the handler sees exactly that refusal.
    "atexit_handler_joins_a_thread": ("""
        import atexit, threading

        def at_exit():
            from korvantis.utils.serializer import Serializer
            done = []
            thread = threading.Thread(
                target=lambda: done.append(Serializer.serialize([1, 2.5, "x"])))
            try:
                thread.start()
            except RuntimeError as e:
                print("refused:", e)
                return
            thread.join()
            print("serialized", type(done[0]).__name__)

        atexit.register(at_exit)
        from korvantis.utils.serializer import Serializer
        Serializer.serialize(1)
    """, ["refused: can't create new thread at interpreter shutdown"]
         if sys.version_info[:3] in ((3, 12, 0), (3, 12, 1)) else ["serialized DataType"]),
    # An atexit handler hands a job to a daemon worker and waits for it.
    "atexit_handler_waits_for_a_daemon_worker": ("""
        import atexit, queue, threading

        jobs, results = queue.Queue(), queue.Queue()

        def worker():
            from korvantis.utils.serializer import Serializer
            while True:
                results.put(Serializer.serialize(jobs.get()))

        def at_exit():
            jobs.put({"a": 1})
            print("job done", type(results.get(timeout=30)).__name__)

        atexit.register(at_exit)
        threading.Thread(target=worker, daemon=True).start()
        from korvantis.utils.serializer import Serializer
        Serializer.serialize(1)
    """, ["job done DataType"]),
    # logging (imported first, so its shutdown runs after the package's own
    # exit work) flushes handlers whose emit serializes, while daemon threads
    # log through them.
    "logging_shutdown_with_daemon_threads_logging": ("""
        import logging, threading
        from korvantis.utils.serializer import Serializer

        class Handler(logging.Handler):
            def emit(self, record):
                Serializer.serialize({"msg": record.getMessage(), "n": list(range(50))})

        log = logging.getLogger("busy")
        log.addHandler(Handler())
        log.setLevel(logging.INFO)
        log.propagate = False
        logging_now = threading.Event()

        def spam():
            while True:
                log.info("tick")
                logging_now.set()

        for _ in range(4):
            threading.Thread(target=spam, daemon=True).start()
        logging_now.wait()
        print("logging")
    """, ["logging"]),
    # A subinterpreter's import is refused before it touches the package's
    # process-wide state; the main interpreter's codecs work on.
    "subinterpreter_import": ("""
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        from korvantis.utils.serializer import Serializer

        code = '''
        try:
            import korvantis.utils.serializer
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported")
        '''
        sub = interpreters.create()
        interpreters.run_string(sub, code)
        interpreters.destroy(sub)
        print(type(Serializer.serialize(1.5)).__name__)
        import korvantis.utils.deserializer as d
        print(d.Deserializer.deserialize(Serializer.serialize({"k": (1, "v")})))
    """, ["refused: module korvantis.utils.serializer does not support loading in subinterpreters",
          "DataType", "{'k': (1, 'v')}"]),
}


def run(source):
    """(status, stdout, stderr) of a child running `source`; status "hang"
    when it outlives the time limit."""
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hang", out, err
    return proc.returncode, out, err


@pytest.mark.timeout(4 * TIME_LIMIT)
@pytest.mark.parametrize("name", SCENARIOS)
def test_exit(name):
    body, lines, *status = SCENARIOS[name]
    expected = status[0] if status else 0
    if name == "subinterpreter_import":
        pytest.importorskip("_interpreters" if sys.version_info >= (3, 13)
                            else "_xxsubinterpreters")
    parts = [body] if isinstance(body, str) else body
    source = "import time\n" + "\n".join(textwrap.dedent(part) for part in parts)
    workers = max(1, min(RUNS, len(os.sched_getaffinity(0)) - 1))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(run, [source] * RUNS))
    for status, out, err in results:
        assert status == expected, f"status {status}\nstdout:\n{out}\nstderr:\n{err}"
        assert out.splitlines() == lines, err
        assert "Fatal Python error" not in err and "terminate called" not in err, err
