"""The simulator contract `Worldbase`."""

import inspect

import pytest

from korvantis.grpc.server import worldbase
from korvantis.grpc.server.worldbase import Worldbase

# name, parameters after self, annotations
OPERATIONS = [
    ("Make", ["env_id"], {"env_id": "str", "return": "EnvSpec"}),
    ("ObservationSpaceInfo", [], {"return": "gym.Space"}),
    ("ActionSpaceInfo", [], {"return": "gym.Space"}),
    ("ActionSpaceSample", [], {"return": "Any"}),
    ("Reset", [], {"return": "Tuple[Any, Dict[str, Any]]"}),
    ("Step", ["action"], {"return": "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"}),
    ("Close", [], {}),
    ("SetScenario", ["scenario"], {}),
    ("GetScenario", [], {}),
    ("SetRenderMode", ["render_mode"], {}),
    ("GetRenderMode", [], {}),
    ("GetRender", [], {}),
]
NAMES = [name for name, _, _ in OPERATIONS]


def subclass(skip=None):
    """A subclass overriding every operation but `skip`."""
    namespace = {name: (lambda self, *args: None) for name in NAMES if name != skip}
    return type("Sim", (Worldbase,), namespace)


def test_module_namespace():
    names = [k for k in vars(worldbase) if not k.startswith("__")]
    assert names == ["abc", "Any", "Dict", "SupportsFloat", "Tuple", "gym", "EnvSpec",
                     "Worldbase"]
    assert str(Worldbase) == "<class 'korvantis.grpc.server.worldbase.Worldbase'>"
    assert Worldbase.__bases__ == (worldbase.abc.ABC,)


def test_abstract_method_names_are_the_twelve_operations():
    assert Worldbase.__abstractmethods__ == frozenset(NAMES)


@pytest.mark.parametrize("name,params,annotations", OPERATIONS)
def test_operation_declaration(name, params, annotations):
    op = getattr(Worldbase, name)
    assert op.__isabstractmethod__ is True
    assert op.__annotations__ == annotations
    sig = inspect.signature(op)
    assert list(sig.parameters) == ["self"] + params
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
    # Every name the annotation texts use resolves in the module or builtins.
    for text in annotations.values():
        eval(text, vars(worldbase))


def test_worldbase_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Worldbase()


@pytest.mark.parametrize("missing", NAMES)
def test_subclass_with_one_operation_left_abstract_cannot_be_instantiated(missing):
    with pytest.raises(TypeError, match=missing):
        subclass(skip=missing)()


def test_full_subclass_is_instantiated_with_no_arguments():
    assert isinstance(subclass()(), Worldbase)


def test_make_base_body_accepts_exactly_str():
    assert Worldbase.Make(subclass()(), "CartPole-v1") is None


class Text(str):
    pass


@pytest.mark.parametrize("env_id,type_name", [
    (Text("CartPole-v1"), "Text"),
    (b"CartPole-v1", "bytes"),
    (None, "NoneType"),
    (1, "int"),
])
def test_make_base_body_rejects_other_types(env_id, type_name):
    with pytest.raises(TypeError) as err:
        Worldbase.Make(subclass()(), env_id)
    assert str(err.value) == (
        f"Argument 'env_id' has incorrect type (expected str, got {type_name})")


@pytest.mark.parametrize("name,params,annotations", [o for o in OPERATIONS if o[0] != "Make"])
def test_other_base_bodies_return_none(name, params, annotations):
    args = [object() for _ in params]
    assert getattr(Worldbase, name)(subclass()(), *args) is None


def test_super_call_from_subclass_reaches_base_body():
    base = subclass(skip="Make")

    class Sim(base):
        def Make(self, env_id):
            super().Make(env_id)
            return "made"

    assert Sim().Make("x") == "made"
    with pytest.raises(TypeError):
        Sim().Make(None)
