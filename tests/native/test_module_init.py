"""A module whose init fails (a sibling missing, a name missing, get_logger or
create raising) fails its import with that very error, as a Python module body
would: not wrapped in an ImportError of the extension machinery."""

import json
import subprocess
import sys
import textwrap

import pytest

# Each case runs in a fresh interpreter: `setup` breaks something that the
# target module needs at import, `expect` makes the error that the same
# breakage gives in plain Python, and the import of the target must fail with
# an error of that type and text, carrying no cause.
CASES = {
    "logger without get_logger": dict(
        target="korvantis.grpc.client.simlink",
        setup="""
            fake = types.ModuleType("korvantis.utils.logger")
            sys.modules["korvantis.utils.logger"] = fake
        """,
        expect="fake.get_logger",
    ),
    "get_logger raises": dict(
        target="korvantis.utils.grpc",
        setup="""
            import korvantis.utils.logger as logger_util
            class Refused(Exception):
                pass
            def get_logger(name):
                raise Refused("no logger for " + name)
            logger_util.get_logger = get_logger
        """,
        expect="get_logger('korvantis.utils.grpc')",
    ),
    "telemetry create raises": dict(
        target="korvantis.agent.scenario.scenario",
        setup="""
            import korvantis.utils.telemetry as telemetry_util
            def create(name):
                raise KeyError(name)
            telemetry_util.create = create
        """,
        expect="create('korvantis.agent.scenario.scenario')",
    ),
    "missing module": dict(
        target="korvantis.grpc.client.simlink",
        setup="""
            sys.modules["korvantis.utils.keybag"] = None
        """,
        expect="importlib.import_module('korvantis.utils.keybag')",
    ),
    "missing name": dict(
        target="korvantis.grpc.client.simlink",
        setup="""
            import korvantis.utils.keybag
            del korvantis.utils.keybag.Keybag
        """,
        expect="exec('from korvantis.utils.keybag import Keybag', {})",
    ),
    "missing sibling name": dict(
        target="korvantis.utils.serializer",
        setup="""
            import korvantis.utils.recipepacker
            del korvantis.utils.recipepacker.Recipepacker
        """,
        expect="exec('from korvantis.utils.recipepacker import Recipepacker', {})",
    ),
}

CHILD = """
import importlib, json, sys, types

def failure(thunk):
    try:
        thunk()
    except BaseException as e:
        return e
    raise AssertionError("no failure")

{setup}
expected = failure(lambda: {expect})
got = failure(lambda: importlib.import_module({target!r}))
print(json.dumps(dict(
    expected=[type(expected).__name__, str(expected)],
    got=[type(got).__name__, str(got)],
    cause=repr(got.__cause__),
    left_in_sys_modules={target!r} in sys.modules,
)))
"""


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_import_fails_with_the_error_itself(case):
    code = CHILD.format(setup=textwrap.dedent(case["setup"]), expect=case["expect"],
                        target=case["target"])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["got"] == out["expected"]
    assert out["cause"] == "None"
    assert not out["left_in_sys_modules"]


def test_unwrapped_error_is_the_raised_object():
    code = textwrap.dedent("""
        import korvantis.utils.logger as logger_util
        err = ValueError("refused")
        def get_logger(name):
            raise err
        logger_util.get_logger = get_logger
        try:
            import korvantis.grpc.client.simlink
        except ValueError as e:
            assert e is err, e
            assert e.__context__ is None and e.__cause__ is None
            print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout.strip() == "ok", proc.stderr
