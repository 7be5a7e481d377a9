"""The client-side modules are compiled extension modules with their names."""

import importlib
import importlib.machinery

import pytest

MODULES = [
    ("korvantis.grpc.client.simlink", ["Simlink", "handle_grpc_errors", "logger"]),
    ("korvantis.utils.keybag", ["Keybag"]),
    ("korvantis.utils.grpc", ["run", "logger", "logger_util", "grpc"]),
    ("korvantis.utils.faultnote", ["handle_global_exception", "handle_exception", "sys"]),
    ("korvantis.decorators.trapfault", ["trapfault"]),
]


@pytest.mark.parametrize("name, attrs", MODULES)
def test_compiled_module_with_its_names(name, attrs):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    for attr in attrs:
        assert hasattr(module, attr), attr
