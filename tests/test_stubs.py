"""Type stubs: installed with the package, in step with the declared
signatures, and good enough for a type checker to check user code."""

import importlib
import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
STUBGEN = REPO / "tools" / "stubgen.py"


def _site_root():
    import korvantis

    return pathlib.Path(korvantis.__file__).resolve().parents[1]


def test_installed_stubs_match_declared_signatures():
    root = _site_root()
    assert (root / "korvantis" / "py.typed").is_file()
    result = subprocess.run(
        [sys.executable, str(STUBGEN), "--check", "--root", str(root)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


USER_CODE = """\
from korvantis.agent.agent import Agent
from korvantis.agent.skill.skill import Skill
from korvantis.grpc.client.simlink import Simlink
from korvantis.trainhost import Trainhost
from korvantis.utils.serializer import Serializer


class Runtime(Trainhost):
    def create_trainer(self, skill, config, type=None):
        return None


sim = Simlink("run-1", "sim-1", "CartPole-v1", "127.0.0.1:50051", {})
sim.init()
step = sim.step(0)
message = Serializer.serialize({"a": [1, 2.0, "x"]})
agent = Agent(Runtime({}), {})
agent.add_skill(Skill("walk", lambda obs: 1.0))
agent.train(10)
"""

# Each line is a mistake the stubs let the checker find.
WRONG_CODE = """\
from korvantis.agent.agent import Agent
from korvantis.grpc.client.simlink import Simlink
from korvantis.trainhost import Trainhost
from korvantis.utils.serializer import Serializer

Serializer.serialize()
Simlink("run-1", "sim-1", "CartPole-v1")
Agent(None, {}).train(10, 20)
Trainhost({})
"""


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_type_checker_reads_the_stubs(tmp_path):
    (tmp_path / "user.py").write_text(USER_CODE)
    (tmp_path / "wrong.py").write_text(WRONG_CODE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
         "--cache-dir", str(tmp_path / "cache"), "user.py", "wrong.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    out = result.stdout
    assert "user.py" not in out, out
    lines = {int(line.split(":")[1]) for line in out.splitlines() if line.startswith("wrong.py:")}
    assert lines == {6, 7, 8, 9}, out
    assert "Missing positional argument" in out
    assert 'Cannot instantiate abstract class "Trainhost"' in out
