"""Every public class and operation of the installed package has a docstring,
and the type stub of an extension module carries the same text, so that
help() and an editor show one description.

Public: a class or function that a module defines under a name without a
leading underscore, and the operations (functions, methods, static and class
methods, properties) that such a class defines under such a name; `__init__`
is not required. The generated wire API (korvantis.proto) is left out. A
plain-Python module is its own stub: editors read its source.
"""

import ast
import importlib
import inspect
import pathlib
import pkgutil

import pytest

import korvantis


def _public_modules():
    names = ["korvantis"]
    for info in pkgutil.walk_packages(korvantis.__path__, "korvantis."):
        parts = info.name.split(".")
        if parts[1] == "proto" or any(part.startswith("_") for part in parts):
            continue
        names.append(info.name)
    return sorted(names)


MODULES = _public_modules()


def _text(doc):
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def _public(module):
    """(qualified name, docstring text or None) of each public class and
    operation that `module` defines, as help() shows it; a static or class
    method whose wrapper keeps a copy of the docstring shows the function's
    text only where both agree."""
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(value):
            yield name, _text(vars(value).get("__doc__"))
            for attr, member in vars(value).items():
                if attr.startswith("_"):
                    continue
                qualname = f"{name}.{attr}"
                if isinstance(member, (staticmethod, classmethod)):
                    doc = _text(member.__func__.__doc__)
                    if hasattr(member, "__wrapped__") and _text(member.__doc__) != doc:
                        doc = None  # help() of the class and of the wrapper differ
                    yield qualname, doc
                elif isinstance(member, property) or inspect.isclass(member):
                    yield qualname, _text(member.__doc__)
                elif callable(member):
                    yield qualname, _text(getattr(member, "__doc__", None))
        elif callable(value):
            yield name, _text(value.__doc__)


@pytest.mark.parametrize("name", MODULES)
def test_public_classes_and_operations_have_docstrings(name):
    module = importlib.import_module(name)
    missing = [qualname for qualname, doc in _public(module) if doc is None]
    assert not missing, f"{name}: no docstring for " + ", ".join(missing)


def _stub_nodes(path):
    """{qualified name: class or def node} of the stub at `path`."""
    nodes = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            nodes[node.name] = node
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.ClassDef, ast.FunctionDef)):
                    nodes[f"{node.name}.{item.name}"] = item
    return nodes


@pytest.mark.parametrize("name", MODULES)
def test_stubs_carry_the_docstrings(name):
    module = importlib.import_module(name)
    origin = pathlib.Path(module.__file__)
    stub = origin.parent / (origin.name.split(".")[0] + ".pyi")
    if not stub.is_file():
        assert origin.suffix == ".py", f"{name} is installed without its stub"
        return
    nodes = _stub_nodes(stub)
    wrong = []
    for qualname, doc in _public(module):
        if doc is None:
            continue
        if qualname not in nodes:
            wrong.append(f"{qualname} (not in the stub)")
        elif ast.get_docstring(nodes[qualname]) != doc:
            wrong.append(qualname)
    assert not wrong, f"{stub}: docstring missing or different for " + ", ".join(wrong)
