"""The README's examples run as written: its simulator (`walk.py`) served by
the host in a child process, the client that drives it, and an agent trained
and demonstrated through its example runtime against that simulator.

The examples name the host at 127.0.0.1:50051; here it takes a free port,
which replaces that address in the client code."""

import runpy
import signal
import sys

import numpy as np
import pytest

README_ADDRESS = "127.0.0.1:50051"
FILES = {"walk.py", "drive_walk.py", "toy_runtime.py", "train_agent.py"}


@pytest.fixture(scope="module")
def examples(tmp_path_factory, readme_python):
    """The README's files, written to a directory of their own."""
    _, files = readme_python
    assert set(files) == FILES
    directory = tmp_path_factory.mktemp("readme")
    for name, text in files.items():
        (directory / name).write_text(text)
    return directory


@pytest.fixture
def serve(host_process):
    """`serve(sim, cwd)` starts the host serving `sim` in the directory `cwd`
    on a free port and returns its address; at teardown the host is stopped
    with SIGTERM and must end with status 0."""
    hosts = []

    def start(sim, cwd):
        hosts.append(host_process("--sim", sim, "--port", "0", cwd=cwd))
        return hosts[-1].wait_serving(timeout=60)

    yield start
    for host in hosts:
        host.proc.send_signal(signal.SIGTERM)
        assert host.wait(timeout=15) == 0, host.errors()


@pytest.fixture
def walk_host(examples, serve):
    """The README's simulator served from the directory of walk.py, as the
    README says."""
    return serve("walk:Walk", examples)


@pytest.fixture
def run_example(examples, walk_host, monkeypatch):
    """`run_example(name)` runs the README file `name` in this process against
    the served simulator (the examples directory importable, as for a script
    run there) and returns its globals."""
    monkeypatch.syspath_prepend(str(examples))
    monkeypatch.delenv("PRINT_DEBUG_INFO", raising=False)

    def run(name):
        text = (examples / name).read_text()
        assert README_ADDRESS in text
        script = examples / f"run_{name}"
        script.write_text(text.replace(README_ADDRESS, walk_host))
        return runpy.run_path(str(script), run_name="__main__")

    yield run
    sys.modules.pop("toy_runtime", None)


def test_the_simulator_is_served_and_driven(run_example):
    ns = run_example("drive_walk.py")
    assert ns["obs"].tolist() == [1.0] and ns["obs"].dtype == np.float32
    assert ns["reward"] == 1.0  # progress(obs), computed by the client
    assert (ns["terminated"], ns["truncated"], ns["info"]) == (False, False, {"distance": 4.0})
    assert ns["sim_reward"] == -4.0 and type(ns["sim_reward"]) is float
    sim = ns["sim"]
    assert ns["frame"].shape == (1, 121, 3) and ns["frame"][0, 61].tolist() == [255] * 3
    assert sim.get_render_mode() == "rgb_array"
    assert sim.action_space_sample()[0] in (0, 1)
    sim.set_render_mode(None)
    assert sim.get_render_mode() is None and sim.get_render() is None


def test_the_agent_trains_through_the_example_runtime(run_example, monkeypatch):
    """Both skills get plain trainers, then the selector a selector trainer,
    each trained 100 iterations; the trainers stepped the served simulator
    under the skills' first scenario; every node is demonstrated, in the
    order the nodes were added."""
    from korvantis.agent.scenario.scenario import Scenario
    from korvantis.agent.skill.abilitykind import Abilitykind
    from korvantis.agent.skill.rotapicker import Rotapicker
    from korvantis.grpc.client.simlink import Simlink

    steps = []
    step = Simlink.step

    def counted(sim, action):
        steps.append(sim.simId)
        return step(sim, action)

    monkeypatch.setattr(Simlink, "step", counted)
    ns = run_example("train_agent.py")
    runtime, agent = ns["runtime"], ns["agent"]
    right, left = ns["walk_right"].get_id(), ns["walk_left"].get_id()
    nodes = list(agent.graph.nodes)
    assert [node.get_id() for node in nodes[:2]] == [right, left]
    selector = nodes[2]
    assert type(selector) is Rotapicker and len(nodes) == 3
    assert set(agent.graph.successors(selector)) == set(nodes[:2])
    assert runtime.trained == [(right, Abilitykind.SKILL, 100), (left, Abilitykind.SKILL, 100),
                               (selector.get_id(), Abilitykind.SELECTOR, 100)]
    assert runtime.demos == [f"videos/{node.get_id()}" for node in nodes]
    assert ns["config"]["flags"] == {"print_debug_info": False}

    link = Simlink("run-check", "sim-check", "Walk-v0", runtime.config["env"]["config"]["address"],
                   {"reward_func": float})
    link.init()
    assert Scenario.from_proto(link.get_scenario()) == ns["near"]
    # The simulator was stepped: 100 steps by each plain skill's trainer, on
    # its own link. (Its latest reward may be None: a run that ends an
    # episode on its last step resets the simulator.)
    assert steps == [right] * 100 + [left] * 100


def test_the_client_example_drives_the_reference_simulator(readme_python, serve, tmp_path):
    """The README's first client example (CartPole on the reference
    simulator, the snippets outside the named files) runs as written."""
    snippets, _ = readme_python
    assert README_ADDRESS in snippets
    address = serve("korvantis.examples.gymworld:Gymworld", tmp_path)
    ns = {"__name__": "readme"}
    exec(compile(snippets.replace(README_ADDRESS, address), "README.md", "exec"), ns)
    assert ns["obs"].shape == (4,) and ns["reward"] == 1.0
    assert isinstance(ns["terminated"], bool) and isinstance(ns["info"], dict)
    assert ns["sim_reward"] == 1.0  # CartPole's own reward, from state()
