"""The server's modules are compiled extension modules whose operations look
like Python functions to introspection."""

import importlib
import importlib.machinery

import pytest


@pytest.mark.parametrize("name", [
    "korvantis.grpc.server.worldbase",
    "korvantis.grpc.server.memoboard",
    "korvantis.grpc.server.recordfeed",
    "korvantis.grpc.server.relaygate",
    "korvantis.grpc.interceptors.quietwatch",
    "korvantis.utils.faultpost",
])
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


CLASSES = [
    ("korvantis.grpc.server.worldbase", "Worldbase"),
    ("korvantis.grpc.server.memoboard", "State"),
    ("korvantis.grpc.server.recordfeed", "Recordfeed"),
    ("korvantis.grpc.server.relaygate", "Relaygate"),
    ("korvantis.grpc.interceptors.quietwatch", "Quietwatch"),
]


@pytest.mark.parametrize("module_name,class_name", CLASSES, ids=[c for _, c in CLASSES])
def test_operations_look_like_python_functions(module_name, class_name):
    """Every operation of the class body names its class and module, has an
    annotations mapping and a signature that starts with `self`."""
    import inspect

    cls = getattr(importlib.import_module(module_name), class_name)
    operations = {name: fn for name, fn in vars(cls).items()
                  if callable(fn) and (name == "__init__" or not name.startswith("__"))}
    assert operations
    for name, fn in operations.items():
        assert (fn.__qualname__, fn.__module__) == (f"{class_name}.{name}", module_name), name
        assert isinstance(fn.__annotations__, dict), name
        assert next(iter(inspect.signature(fn).parameters)) == "self", name


@pytest.mark.parametrize("name,params", [
    ("handle_global_exception", ["grpc_client"]),
    ("handle_exception", ["exc_type", "exc_value", "exc_traceback"]),
])
def test_faultpost_functions_look_like_python_functions(name, params):
    import inspect

    from korvantis.utils import faultpost

    fn = getattr(faultpost, name)
    assert (fn.__qualname__, fn.__module__) == (name, "korvantis.utils.faultpost")
    assert list(inspect.signature(fn).parameters) == params


@pytest.mark.parametrize("name,dependency", [
    ("korvantis.grpc.server.worldbase", "gymnasium"),
    ("korvantis.grpc.server.recordfeed", "korvantis.utils.textifier"),
    ("korvantis.grpc.server.relaygate", "korvantis.grpc.server.memoboard"),
    ("korvantis.grpc.interceptors.quietwatch", "grpc"),
])
def test_import_error_of_a_dependency_reaches_the_importer_unchanged(name, dependency):
    import subprocess
    import sys

    code = (
        "import sys\n"
        "class Refuse:\n"
        "    def find_spec(self, fullname, path=None, target=None):\n"
        f"        if fullname == {dependency!r}:\n"
        "            raise RuntimeError('refused: ' + fullname)\n"
        "sys.meta_path.insert(0, Refuse())\n"
        "try:\n"
        f"    import {name}\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e, e.__cause__)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout == f"RuntimeError refused: {dependency} None\n", proc.stderr
