"""Python code of the package reaches its native functions only as kv::method
objects. Every bound C++ body counts the thread's native frames itself, so
that a thread the interpreter ends at exit is stopped before any of them
unwinds, however the body is called (the function behind an operation
included); a kv::method counts them around the whole call as well, the
binding layer's handling of the arguments and the rewording of its errors
(which can run Python code) included, and introspects like a function
written in Python. A nanobind function placed straight into a module, a
class namespace or a closure would have neither."""

import importlib
import pkgutil
import types

import korvantis

NATIVE = {"nb_func", "nb_method", "nb_bound_method"}


def reachable(obj, path, seen, depth=0):
    """(path, object) of what Python code reaches from `obj`: class members
    and the closures and defaults of functions."""
    if id(obj) in seen or depth > 6:
        return
    seen.add(id(obj))
    yield path, obj
    if isinstance(obj, (staticmethod, classmethod)):
        yield from reachable(obj.__func__, path, seen, depth + 1)
    elif isinstance(obj, types.FunctionType):
        for i, cell in enumerate(obj.__closure__ or ()):
            try:
                yield from reachable(cell.cell_contents, f"{path}.<cell {i}>", seen, depth + 1)
            except ValueError:  # an empty cell
                pass
        for i, default in enumerate(obj.__defaults__ or ()):
            yield from reachable(default, f"{path}.<default {i}>", seen, depth + 1)
    elif isinstance(obj, type) and (obj.__module__ or "").startswith("korvantis"):
        for name, member in vars(obj).items():
            yield from reachable(member, f"{path}.{name}", seen, depth + 1)


def test_no_native_function_is_reachable_without_the_entry_scope():
    seen, bare = set(), []
    for info in pkgutil.walk_packages(korvantis.__path__, "korvantis."):
        if info.name in ("korvantis.serve", "korvantis.demo") or ".proto" in info.name:
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if isinstance(value, types.ModuleType) or name.startswith("__"):
                continue
            for path, obj in reachable(value, f"{info.name}.{name}", seen):
                if type(obj).__name__ in NATIVE:
                    bare.append(path)
    assert bare == []
