"""Every module of the system is a compiled extension module, and every public
callable of it refuses wrong arguments as a Python function of the same
signature and qualified name does."""

import importlib
import importlib.machinery
import inspect

import pytest

MODULES = [
    "korvantis.utils.valuepacker",
    "korvantis.utils.valueunpacker",
    "korvantis.utils.textifier",
    "korvantis.utils.formpacker",
    "korvantis.utils.formunpacker",
    "korvantis.utils.recipepacker",
    "korvantis.utils.recipeunpacker",
    "korvantis.utils.serializer",
    "korvantis.utils.deserializer",
    "korvantis.grpc.server.worldbase",
    "korvantis.grpc.server.memoboard",
    "korvantis.grpc.server.recordfeed",
    "korvantis.grpc.server.relaygate",
    "korvantis.grpc.interceptors.quietwatch",
    "korvantis.utils.faultpost",
    "korvantis.grpc.client.simlink",
    "korvantis.utils.keybag",
    "korvantis.utils.grpc",
    "korvantis.utils.faultnote",
    "korvantis.decorators.trapfault",
    "korvantis.agent.scenario.scenario",
    "korvantis.agent.scenario.rangecase",
    "korvantis.agent.scenario.choicecase",
    "korvantis.agent.scenario.pincase",
    "korvantis.agent.skill.abilitykind",
    "korvantis.agent.skill.skill",
    "korvantis.agent.skill.rotapicker",
    "korvantis.agent.skill.freepicker",
    "korvantis.agent.agent",
    "korvantis.trainhost",
    "korvantis.hoststop",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


# ------------------------------------------------------------------ call errors

# Callables made by calling a public one (decorator products), by module.
PRODUCTS = {
    "korvantis.decorators.trapfault": {"trapfault()": lambda m: m.trapfault(),
                                       "trapfault()(f)": lambda m: m.trapfault()(print)},
    "korvantis.grpc.client.simlink": {"handle_grpc_errors(f)":
                                      lambda m: m.handle_grpc_errors(print)},
}


def _public(name, owner, path):
    """(label, callable, is_constructor) for the public callables defined in
    `owner`'s namespace by module `name` (dunders of a class count as public)."""
    for attr, value in vars(owner).items():
        if attr.startswith("_") and not (isinstance(owner, type) and attr.startswith("__")):
            continue
        if isinstance(value, staticmethod):
            value = value.__func__
        if getattr(value, "__module__", None) != name:
            continue
        label = f"{path}.{attr}"
        if isinstance(value, type):
            yield from _public(name, value, label)
            if "__init__" in vars(value) and not inspect.isabstract(value):
                yield f"{label}()", value, True
        elif callable(value):
            yield label, value, False


def _wrong_calls(sig):
    """(case, args, kwargs) of the calls that fail for `sig` before any body runs."""
    params = list(sig.parameters.values())
    kinds = inspect.Parameter
    positional = [p for p in params if p.kind is kinds.POSITIONAL_OR_KEYWORD]
    required = [p for p in positional if p.default is p.empty]
    varargs = any(p.kind is kinds.VAR_POSITIONAL for p in params)
    varkw = any(p.kind is kinds.VAR_KEYWORD for p in params)
    if required:
        yield "missing", (None,) * (len(required) - 1), {}
    if not varargs:
        yield "surplus", (None,) * (len(positional) + 1), {}
    if not varkw:
        yield "unknown keyword", (None,) * len(required), {"unexpected_": None}
    if positional:
        yield "multiple values", (None,), {positional[0].name: None}


def _reference(func, sig):
    """A Python function of the signature, name and qualified name of `func`."""
    plain = sig.replace(
        parameters=[p.replace(annotation=p.empty,
                              default=p.empty if p.default is p.empty else None)
                    for p in sig.parameters.values()],
        return_annotation=sig.empty)
    ns = {}
    exec(f"def {func.__name__}{plain}: pass", ns)
    ref = ns[func.__name__]
    ref.__qualname__ = func.__qualname__
    return ref


def _call_error_cases():
    for name in MODULES:
        module = importlib.import_module(name)
        short = name.rpartition(".")[2]
        found = list(_public(name, module, short))
        found += [(f"{short}.{label}", make(module), False)
                  for label, make in PRODUCTS.get(name, {}).items()]
        for label, target, is_constructor in found:
            func = target.__init__ if is_constructor else target
            sig = inspect.signature(func)
            for case, args, kwargs in _wrong_calls(sig):
                if is_constructor:
                    if not args:
                        continue  # the class passes self
                    args = args[1:]
                yield pytest.param(target, func, sig, args, kwargs, is_constructor,
                                   id=f"{label}-{case}")


@pytest.mark.parametrize("target, func, sig, args, kwargs, is_constructor",
                         list(_call_error_cases()))
def test_wrong_arguments_raise_what_python_raises(target, func, sig, args, kwargs,
                                                  is_constructor):
    reference = _reference(func, sig)
    with pytest.raises(TypeError) as expected:
        reference(*((None,) + args if is_constructor else args), **kwargs)
    with pytest.raises(TypeError) as raised:
        target(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert str(raised.value) == str(expected.value)
