"""Import-time behaviour: a name that a module's `from ... import` step cannot
find fails the import with the interpreter's ImportError for that name."""

import subprocess
import sys

import pytest

# Runs in a fresh interpreter: imports the modules listed in `pre`, makes
# `name` unavailable from `source`, imports `target` and prints the error that
# the import raised (the error itself, or the error that a wrapping
# ImportError was raised from).
SCRIPT = """
import importlib, sys
target, source, name, how, pre = sys.argv[1:]
for module_name in filter(None, pre.split(",")):
    importlib.import_module(module_name)
module = importlib.import_module(source)
if how == "delete":
    delattr(module, name)
else:
    previous = module.__getattr__
    def refuse(attr):
        if attr == name:
            raise AttributeError(f"module {source!r} has no attribute {attr!r}")
        return previous(attr)
    module.__getattr__ = refuse
try:
    importlib.import_module(target)
except BaseException as e:
    found = e
    if type(e) is ImportError and isinstance(e.__cause__, BaseException):
        found = e.__cause__
    print(type(found).__name__ + ": " + str(found))
else:
    print("imported")
"""

SKILL_MODULES = ",".join(f"korvantis.agent.skill.{m}"
                         for m in ("abilitykind", "skill", "rotapicker", "freepicker"))


def case(target, source, name, how, pre=SKILL_MODULES, marks=()):
    return pytest.param(target, source, name, how, pre, marks=marks,
                        id=f"{target.rsplit('.', 1)[1]}-{name}")


@pytest.mark.parametrize("target, source, name, how, pre", [
    case("korvantis.agent.agent", "korvantis.agent.skill.abilitykind", "Abilitykind", "delete"),
    case("korvantis.agent.agent", "korvantis.agent.skill.rotapicker", "Rotapicker", "delete"),
    case("korvantis.agent.agent", "korvantis.agent.skill.skill", "Skill", "delete"),
    case("korvantis.agent.agent", "korvantis.agent.skill.freepicker", "Freepicker", "delete"),
    case("korvantis.trainhost", "korvantis.agent", "Abilitykind", "refuse"),
    case("korvantis.trainhost", "korvantis.agent", "Skill", "refuse"),
    case("korvantis.agent.skill.skill", "korvantis.utils.math", "reward_history_converged",
         "delete", pre=""),
    case("korvantis.agent.skill.freepicker", "korvantis.agent.skill.abilitykind",
         "SelectorSkillConfig", "delete", pre=""),
])
def test_missing_imported_name_fails_with_import_error(target, source, name, how, pre):
    out = subprocess.run([sys.executable, "-c", SCRIPT, target, source, name, how, pre],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith(f"ImportError: cannot import name '{name}' from '{source}'"), (
        out.stdout + out.stderr)
