"""Acceptance checks of the codec modules' layout: the order in which each
module loads what it needs and parameter names usable as keywords."""

import subprocess
import sys
import textwrap
from types import SimpleNamespace

import gymnasium.spaces as gym_space
import pytest

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.recipeunpacker import Recipeunpacker
from korvantis.utils.serializer import Serializer

PB2 = "korvantis.proto.korvantis.v1.main_pb2"

# Records, in a fresh interpreter, the first import of each watched module,
# relative imports resolved against the importing package.
TRACE = textwrap.dedent(
    """
    import builtins, importlib, sys
    watched = sys.argv[2:]
    seen = []
    real_import = builtins.__import__

    def recording(name, globals=None, locals=None, fromlist=(), level=0):
        full = name
        if level and globals:
            base = (globals.get("__package__") or "").rsplit(".", level - 1)[0]
            full = base + ("." + name if name else "")
        if full in watched and full not in seen:
            seen.append(full)
        return real_import(name, globals, locals, fromlist, level)

    builtins.__import__ = recording
    importlib.import_module(sys.argv[1])
    print(" ".join(seen))
    """
)


@pytest.mark.parametrize(
    "module, order",
    [
        ("korvantis.utils.formpacker",
         [PB2, "gymnasium.spaces", "numpy", "korvantis.utils.valuepacker"]),
        ("korvantis.utils.formunpacker", [PB2, "gymnasium.spaces", "numpy"]),
        ("korvantis.utils.serializer",
         ["json", "numpy", PB2, "korvantis.utils.valuepacker", "korvantis.utils.recipepacker",
          "korvantis.utils.formpacker"]),
        ("korvantis.utils.deserializer",
         ["json", PB2, "numpy", "korvantis.utils.valueunpacker", "korvantis.utils.formunpacker"]),
        ("korvantis.utils.recipepacker",
         ["korvantis.utils.valuepacker", "gymnasium.envs.registration"]),
    ],
    ids=lambda v: v.rsplit(".", 1)[-1] if isinstance(v, str) else None,
)
def test_modules_load_what_they_need_in_order(module, order):
    out = subprocess.run(
        [sys.executable, "-c", TRACE, module, *order],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout.split()
    assert out == order


def test_recipeunpacker_loads_nothing():
    # Modules built into the interpreter (the binding layer's own) aside.
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys; before = set(sys.modules); import korvantis.utils.recipeunpacker; "
         "print(sorted(set(sys.modules) - before - set(sys.builtin_module_names) - "
         "{'korvantis', 'korvantis.utils', 'korvantis.utils.recipeunpacker'}))"],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout.strip()
    assert out == "[]"


def _seq_msg():
    return proto.SpaceSequence(space=proto.SpaceInfo(space=proto.Space(discrete=proto.SpaceDiscrete(n=2))))


# (operation, keyword arguments, check of the result); the operations whose
# keywords tests/value and tests/space already exercise are left out.
KEYWORD_CALLS = [
    (Formpacker.serialize_space_box, {"box": gym_space.Box(0, 1, (2,))},
     lambda r: type(r) is proto.SpaceBox and list(r.shape) == [2]),
    (Formpacker.serialize_space_discrete, {"discrete": gym_space.Discrete(3)},
     lambda r: type(r) is proto.SpaceDiscrete and r.n == 3),
    (Formpacker.serialize_space_tuple, {"tuple": gym_space.Tuple([gym_space.Discrete(2)])},
     lambda r: type(r) is proto.SpaceTuple and len(r.spaces) == 1),
    (Formpacker.serialize_space_dict, {"dict": gym_space.Dict({"a": gym_space.Discrete(2)})},
     lambda r: type(r) is proto.SpaceDict and list(r.spaces) == ["a"]),
    (Formpacker.serialize_scenario_dict, {"dict": SimpleNamespace(state={})},
     lambda r: type(r) is proto.Scenario),
    (Formpacker.serialize_space_multi_binary, {"multi_binary": gym_space.MultiBinary(3)},
     lambda r: r.HasField("multi_binary")),
    (Formpacker.serialize_space_multi_discrete, {"multi_discrete": gym_space.MultiDiscrete([2, 3])},
     lambda r: r.HasField("multi_discrete")),
    (Formpacker.serialize_space_text, {"text": gym_space.Text(4)}, lambda r: r.HasField("text")),
    (Formpacker.serialize_space_sequence, {"sequence": gym_space.Sequence(gym_space.Discrete(2))},
     lambda r: r.HasField("sequence")),
    (Formpacker.serialize_space_graph, {"graph": gym_space.Graph(gym_space.Discrete(2), None)},
     lambda r: r.HasField("graph")),
    (Formpacker.serialize_space_constant, {"constant": 4},
     lambda r: r.constant.constant.int32 == 4),
    (Formunpacker.unwrap_space, {"space": proto.Space(discrete=proto.SpaceDiscrete(n=2))},
     lambda r: r == gym_space.Discrete(2)),
    (Formunpacker.deserialize, {"data": proto.SpaceDiscrete(n=2)},
     lambda r: r == gym_space.Discrete(2)),
    (Formunpacker.deserialize_space_box,
     {"msg": proto.SpaceBox(low=proto.SpaceBounds(values=[0]), high=proto.SpaceBounds(values=[1]),
                            shape=[1])},
     lambda r: r.shape == (1,)),
    (Formunpacker.deserialize_space_discrete, {"discrete": proto.SpaceDiscrete(n=4, start=1)},
     lambda r: r == gym_space.Discrete(4, start=1)),
    (Formunpacker.deserialize_space_tuple, {"msg": proto.SpaceTuple()},
     lambda r: r == gym_space.Tuple([])),
    (Formunpacker.deserialize_space_dict, {"msg": proto.SpaceDict()},
     lambda r: r == gym_space.Dict({})),
    (Formunpacker.deserialize_space_sequence, {"seq": _seq_msg()},
     lambda r: r.feature_space == gym_space.Discrete(2)),
    (Formunpacker.deserialize_space_graph,
     {"graph": proto.SpaceGraph(node_space=proto.SpaceInfo(
         space=proto.Space(discrete=proto.SpaceDiscrete(n=2))))},
     lambda r: r.node_space == gym_space.Discrete(2)),
    (Formunpacker.deserialize_space_multi_binary, {"multi_binary": proto.SpaceMultiBinary(n=3)},
     lambda r: r == gym_space.MultiBinary(3)),
    (Formunpacker.deserialize_space_multi_discrete,
     {"multi_discrete": proto.SpaceMultiDiscrete(nvec=[3, 4])},
     lambda r: r == gym_space.MultiDiscrete([3, 4])),
    (Formunpacker.deserialize_space_text,
     {"text": proto.SpaceText(length=3, min_length=1, charset="ab")},
     lambda r: r == gym_space.Text(3, charset="ab")),
    (Serializer.serialize, {"data": 5}, lambda r: r.int32 == 5),
    (Serializer.serialize_helper, {"data": "x"}, lambda r: r.string == "x"),
    (Serializer.serialize_stringify, {"data": (1, 2)}, lambda r: r.value == "[1, 2]"),
    (Deserializer.deserialize, {"data": proto.DataType(bool=True)}, lambda r: r is True),
    (Deserializer.deserialize_stringified, {"msg": proto.Stringified(value='{"a": 1}')},
     lambda r: r == {"a": 1}),
    (Recipeunpacker.deserialize, {"data": proto.DataType()}, lambda r: r is None),
]


@pytest.mark.parametrize("op, kwargs, check", KEYWORD_CALLS,
                         ids=[c[0].__name__ for c in KEYWORD_CALLS])
def test_parameter_names_may_be_given_as_keywords(op, kwargs, check):
    assert check(op(**kwargs))
