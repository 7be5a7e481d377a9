"""Operations written in C++ introspect like functions written in Python:
inspect.signature reads their parameters, and the codec operations carry
their qualified name and their module, the docstring on the function and on
its staticmethod alike."""

import inspect
import subprocess
import sys

import pytest

from korvantis.agent.scenario.choicecase import Choicecase
from korvantis.agent.scenario.pincase import Pincase
from korvantis.agent.scenario.rangecase import Rangecase
from korvantis.agent.scenario.scenario import Scenario
from korvantis.decorators.trapfault import trapfault
from korvantis.grpc.client.simlink import Simlink, handle_grpc_errors
from korvantis.utils import faultnote
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.grpc import run
from korvantis.utils.keybag import Keybag
from korvantis.utils.recipepacker import Recipepacker
from korvantis.utils.recipeunpacker import Recipeunpacker
from korvantis.utils.serializer import Serializer
from korvantis.utils.textifier import Textifier
from korvantis.utils.valuepacker import Valuepacker
from korvantis.utils.valueunpacker import Valueunpacker

CODEC = [Formpacker, Formunpacker, Serializer, Deserializer, Recipepacker, Recipeunpacker,
         Valuepacker, Valueunpacker]
CLASSES = CODEC + [Textifier, Simlink, Keybag, Scenario, Rangecase, Choicecase, Pincase]


def operations():
    return list(_operations())


def _operations():
    for cls in CLASSES:
        for name, value in vars(cls).items():
            if name.startswith("__") and name not in ("__init__", "__eq__", "__getattr__",
                                                      "__setattr__"):
                continue
            if cls is Keybag and name == "__getattr__":
                continue  # dict.__getitem__ itself, which has no signature in Python either
            if callable(value) or isinstance(value, staticmethod):
                yield pytest.param(cls, name, id=f"{cls.__name__}.{name}")


@pytest.mark.parametrize("cls, name", operations())
def test_every_operation_has_a_signature(cls, name):
    op = getattr(cls, name)
    inspect.signature(op)
    if cls is not Keybag:
        assert op.__module__ == cls.__module__


@pytest.mark.parametrize("cls, name", [p.values for p in operations() if p.values[0] in CODEC])
def test_codec_operations_look_like_static_functions(cls, name):
    op = getattr(cls, name)
    assert op.__qualname__ == f"{cls.__name__}.{name}"
    assert op.__doc__ == vars(cls)[name].__doc__  # the staticmethod's copy agrees
    assert op is vars(cls)[name].__func__  # staticmethod: the class hands out the function


@pytest.mark.parametrize("op, text", [
    (Valuepacker.serialize, "(data)"),
    (Valuepacker.serialize_ndarray, "(arr)"),
    (Valueunpacker.deserialize_stringified, "(msg)"),
    (Formpacker.serialize_space_generic, "(msg, shape)"),
    (Formpacker.serialize_space_box, "(box: 'gym_space.Box') -> 'proto.SpaceBox'"),
    (Formunpacker.deserialize_space_tuple, "(msg: 'proto.SpaceTuple') -> 'gym_space.Tuple'"),
    (Textifier.default, "(self, obj)"),
    (Simlink.__init__, "(self, runId, simId, envId, address, env_config_korvantis)"),
    (Simlink.step, "(*args)"),
    (Scenario.__init__, "(self, input_dict, noise=0.0, reward_threshold=1)"),
    (Scenario.from_json, "(json_file)"),
    (Rangecase.__init__, "(self, low, high, noise=0.0)"),
    (trapfault, "(method='handle_exception')"),
    (trapfault(), "(func)"),
    (trapfault()(lambda self: None), "(self, *args, **kwargs)"),
    (run, "(method, *args, **kwargs)"),
    (handle_grpc_errors, "(func)"),
    (handle_grpc_errors(lambda: None), "(*args)"),
    (faultnote.handle_global_exception, "(grpc_client)"),
    (faultnote.handle_exception, "(exc_type, exc_value, exc_traceback)"),
], ids=lambda v: v if isinstance(v, str) else getattr(v, "__qualname__", repr(v)))
def test_signature_text(op, text):
    assert str(inspect.signature(op)) == text


# The qualified name is also what a wrong call's TypeError names (3.10+).
@pytest.mark.parametrize("op, qualname", [
    (run, "run"),
    (handle_grpc_errors, "handle_grpc_errors"),
    (handle_grpc_errors(print), "handle_grpc_errors.<locals>.wrapper"),
    (Simlink.step, "handle_grpc_errors.<locals>.wrapper"),
    (trapfault, "trapfault"),
    (trapfault(), "trapfault.<locals>.decorator"),
    (trapfault()(print), "trapfault.<locals>.decorator.<locals>.wrapped"),
    (faultnote.handle_exception, "handle_exception"),
    (Scenario.from_json, "Scenario.from_json"),
])
def test_qualified_names_are_those_of_the_python_definitions(op, qualname):
    assert op.__qualname__ == qualname


def test_bound_operations_drop_self_as_python_does():
    assert str(inspect.signature(Scenario({}).sample_sub_space)) == "(key)"
    sim = Simlink("r", "s", "e", "127.0.0.1:1", {})
    assert str(inspect.signature(sim.step)) == "(*args)"  # *args takes the instance


@pytest.mark.parametrize("op, defaults", [
    (Scenario.__init__, (0.0, 1)),
    (trapfault, ("handle_exception",)),
    (Valuepacker.serialize, None),
    (run, None),
])
def test_defaults_match_the_signature(op, defaults):
    assert op.__defaults__ == defaults


# (Modules that load numpy or gymnasium have inspect loaded by those.)
@pytest.mark.parametrize("module", ["korvantis.decorators.trapfault", "korvantis.utils.faultnote"])
def test_signatures_are_made_when_first_read(module):
    code = (f"import sys, {module}; print('inspect' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == "False", out.stderr
