"""The three codec modules: compiled, their globals, import order, class shape."""

import importlib
import importlib.machinery
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvantis.proto.korvantis.v1 import main_pb2
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

MODULES = {
    "korvantis.utils.valuepacker": {
        "proto": "korvantis.proto.korvantis.v1.main_pb2",
        "json": "json",
        "np": "numpy",
        "gym_space": "gymnasium.spaces",
    },
    "korvantis.utils.valueunpacker": {
        "proto": "korvantis.proto.korvantis.v1.main_pb2",
        "json": "json",
        "np": "numpy",
    },
}


@pytest.mark.parametrize(
    "name", list(MODULES) + ["korvantis.utils.textifier"])
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("name", list(MODULES))
def test_module_globals(name):
    module = importlib.import_module(name)
    for attr, target in MODULES[name].items():
        assert getattr(module, attr) is importlib.import_module(target), attr


def test_textifier_globals():
    from google.protobuf.json_format import MessageToJson
    from google.protobuf.message import Message

    from korvantis.utils import textifier

    assert textifier.JSONEncoder is json.JSONEncoder
    assert textifier.numpy is np and not hasattr(textifier, "np")
    assert textifier.MessageToJson is MessageToJson
    assert textifier.Message is Message


IMPORT_ORDER = textwrap.dedent(
    """
    import builtins, importlib, sys
    watched = set(sys.argv[2:])
    seen = []
    real_import = builtins.__import__

    def recording(name, globals=None, locals=None, fromlist=(), level=0):
        if name in watched and name not in seen:
            seen.append(name)
        return real_import(name, globals, locals, fromlist, level)

    builtins.__import__ = recording
    importlib.import_module(sys.argv[1])
    print(" ".join(seen))
    """
)


@pytest.mark.parametrize(
    "name, order",
    [
        ("korvantis.utils.valuepacker",
         ["korvantis.proto.korvantis.v1.main_pb2", "json", "numpy", "gymnasium.spaces"]),
        ("korvantis.utils.valueunpacker",
         ["korvantis.proto.korvantis.v1.main_pb2", "json", "numpy"]),
        ("korvantis.utils.textifier",
         ["json", "numpy", "google.protobuf.json_format", "google.protobuf.message"]),
    ],
)
def test_import_order(name, order):
    out = subprocess.run(
        [sys.executable, "-c", IMPORT_ORDER, name, *order],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout.split()
    assert out == order


@pytest.mark.parametrize(
    "cls, module, ops",
    [
        (Valuepacker, "korvantis.utils.valuepacker",
         ["serialize", "serialize_array", "serialize_ndarray", "serialize_stringify"]),
        (Valueunpacker, "korvantis.utils.valueunpacker",
         ["deserialize", "deserialize_ndarray", "deserialize_stringified"]),
    ],
)
def test_codec_classes_are_plain_classes_of_static_operations(cls, module, ops):
    assert cls.__bases__ == (object,)
    assert str(cls) == f"<class '{module}.{cls.__name__}'>"
    for op in ops:
        assert isinstance(vars(cls)[op], staticmethod), op


@pytest.mark.parametrize(
    "call",
    [
        lambda: Valuepacker.serialize(data=1).int32 == 1,
        lambda: Valuepacker.serialize_array(data=[1]).HasField("array"),
        lambda: Valuepacker.serialize_ndarray(arr=np.zeros(1)).dtype == "float64",
        lambda: Valuepacker.serialize_stringify(data=[1]).value == "[1]",
        lambda: Valueunpacker.deserialize(data=main_pb2.DataType(int32=2)) == 2,
        lambda: Valueunpacker.deserialize_ndarray(
            msg=main_pb2.NumpyArray(values=b"\0", shape=[1], dtype="uint8")).tolist() == [0],
        lambda: Valueunpacker.deserialize_stringified(
            msg=main_pb2.Stringified(value="[1]")) == [1],
    ],
    ids=["serialize", "serialize_array", "serialize_ndarray", "serialize_stringify",
         "deserialize", "deserialize_ndarray", "deserialize_stringified"],
)
def test_operations_take_their_argument_by_keyword(call):
    assert call()
