"""The server's modules are compiled extension modules."""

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
