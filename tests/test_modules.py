"""Every module of the system is a compiled extension module."""

import importlib
import importlib.machinery

import pytest

MODULES = [
    "korvantis.utils.recipeunpacker",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
