"""Write the type stubs (.pyi) of the extension modules.

The stubs are made from what the installed modules declare for
introspection: each class with its bases, each method and function with its
`inspect.signature` (parameters, defaults, annotations), enum members and
module-level type variables. Run it against an installed build:

    python tools/stubgen.py            # rewrite src/korvantis/**.pyi
    python tools/stubgen.py --check    # exit 1 if a stub differs

The test suite runs the check against the installed package, so a change to a
declared signature that is not carried into the stubs fails there.
"""

import argparse
import enum
import importlib
import importlib.machinery
import importlib.util
import inspect
import keyword
import pathlib
import pkgutil
import re
import sys
import typing

def extension_modules():
    """The names of the package's extension modules, as installed."""
    import korvantis

    names = []
    for info in pkgutil.walk_packages(korvantis.__path__, "korvantis."):
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            names.append(info.name)
    return sorted(names)

HEADER = "# Type stubs of {name}, written by tools/stubgen.py from its declared signatures.\n"

# Class-body names that the class machinery (enum, abc) adds by itself.
MACHINERY = re.compile(r"^_(generate_next_value|new_member|member_type|missing|abc_impl)_?$")

IDENT = re.compile(r"(?<![\w.])([A-Za-z_]\w*)")


class Stub:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()  # lines
        self.typevars = {}
        self.lines = []

    # ---------------------------------------------------------------- names

    def _import_for(self, name, value):
        """An import that binds `name` to `value` in the stub, or None."""
        if inspect.ismodule(value):
            if value.__name__ == name:
                return "import %s" % name
            return "import %s as %s" % (value.__name__, name)
        if isinstance(value, typing.TypeVar):
            self.typevars[name] = value
            self.imports.add("from typing import TypeVar")
            return None
        mod = getattr(value, "__module__", None)
        if mod == self.name:
            return None
        if mod in (None, "builtins"):
            return None
        if mod == "typing" or getattr(typing, name, None) is value:
            return "from typing import %s" % name
        return "from %s import %s as %s" % (mod, name, name)

    def _text_annotation(self, text):
        for ident in IDENT.findall(text):
            if keyword.iskeyword(ident) or ident in ("None",):
                continue
            scope = vars(self.module)
            if ident in scope:
                line = self._import_for(ident, scope[ident])
            elif hasattr(typing, ident):
                line = "from typing import %s" % ident
            else:
                line = None
            if line:
                self.imports.add(line)
        return text

    def annotation(self, ann):
        if ann is inspect.Parameter.empty:
            return None
        if isinstance(ann, str):
            return self._text_annotation(ann)
        if isinstance(ann, typing.TypeVar):
            self.typevars[ann.__name__] = ann
            self.imports.add("from typing import TypeVar")
            return ann.__name__
        if ann is None or ann is type(None):
            return "None"
        if isinstance(ann, type):
            if ann.__module__ == "builtins":
                return ann.__qualname__
            if ann.__module__ != self.name:
                self.imports.add("from %s import %s" % (ann.__module__, ann.__qualname__))
            return ann.__qualname__
        return self._text_annotation(repr(ann).replace("typing.", ""))

    def default(self, value):
        if value is None or isinstance(value, (bool, int, float, str)):
            return repr(value)
        if isinstance(value, enum.Enum):
            cls = type(value)
            if cls.__module__ != self.name:
                self.imports.add("from %s import %s" % (cls.__module__, cls.__qualname__))
            return "%s.%s" % (cls.__qualname__, value.name)
        return "..."

    # ---------------------------------------------------------------- members

    def signature(self, fn, skip_first=False):
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            return "(self, *args: Any, **kwargs: Any)" if skip_first else "(*args: Any, **kwargs: Any)", None
        params = []
        seen_kwonly = False
        first = next(iter(sig.parameters.values()), None)
        if skip_first and first is not None and first.kind is first.VAR_POSITIONAL:
            # A method written as f(*args) receives the instance in args[0].
            params.append("self")
        for p in sig.parameters.values():
            text = p.name
            if p.kind is p.VAR_POSITIONAL:
                text = "*" + text
                seen_kwonly = True
            elif p.kind is p.VAR_KEYWORD:
                text = "**" + text
            elif p.kind is p.KEYWORD_ONLY and not seen_kwonly:
                params.append("*")
                seen_kwonly = True
            ann = self.annotation(p.annotation)
            if ann:
                text += ": " + ann
            if p.default is not p.empty:
                text += (" = " if ann else "=") + self.default(p.default)
            params.append(text)
            if p.kind is p.POSITIONAL_ONLY:
                nxt = list(sig.parameters.values())
                i = nxt.index(p)
                if i + 1 == len(nxt) or nxt[i + 1].kind is not p.POSITIONAL_ONLY:
                    params.append("/")
        ret = self.annotation(sig.return_annotation)
        return "(" + ", ".join(params) + ")", ret

    def function(self, name, fn, indent="", decorator=None, method=False):
        if decorator:
            self.lines.append(indent + decorator)
        params, ret = self.signature(fn, skip_first=method)
        if "Any" in params:
            self.imports.add("from typing import Any")
        self.lines.append("%sdef %s%s%s: ..." % (indent, name, params, " -> " + ret if ret else ""))

    def klass(self, name, cls):
        bases = []
        for base in cls.__bases__:
            if base is object:
                continue
            mod = base.__module__
            if mod == self.name:
                bases.append(base.__qualname__)
            elif mod == "builtins":
                bases.append(base.__qualname__)
            else:
                self.imports.add("import %s" % mod)
                bases.append("%s.%s" % (mod, base.__qualname__))
        head = "class %s(%s):" % (name, ", ".join(bases)) if bases else "class %s:" % name
        self.lines.append("")
        self.lines.append(head)
        body = len(self.lines)
        is_enum = isinstance(cls, enum.EnumMeta)
        for attr, value in vars(cls).items():
            if attr.startswith("__") and attr.endswith("__") and attr not in (
                "__init__", "__eq__", "__getattr__", "__setattr__", "__getstate__",
                "__setstate__", "__call__", "__new__"):
                continue
            if MACHINERY.match(attr) or (is_enum and attr in ("__new__",) or attr.startswith("_member") or attr.startswith("_value") or attr in ("_use_args_", "_unhashable_values_")):
                continue
            if is_enum and isinstance(value, cls):
                self.lines.append("    %s = %r" % (attr, value.value))
            elif isinstance(value, staticmethod):
                self.function(attr, value.__func__, "    ", "@staticmethod")
            elif isinstance(value, classmethod):
                self.function(attr, value.__func__, "    ", "@classmethod", method=True)
            elif isinstance(value, property):
                self.lines.append("    @property")
                self.lines.append("    def %s(self) -> Any: ..." % attr)
                self.imports.add("from typing import Any")
            elif callable(value):
                abstract = getattr(value, "__isabstractmethod__", False)
                if abstract:
                    self.imports.add("import abc")
                self.function(attr, value, "    ", "@abc.abstractmethod" if abstract else None,
                              method=True)
            elif not attr.startswith("__"):
                self.lines.append("    %s: %s" % (attr, self.value_type(value)))
        if len(self.lines) == body:
            self.lines.append("    ...")

    def value_type(self, value):
        tp = type(value)
        if tp.__module__ == "builtins":
            return tp.__qualname__
        self.imports.add("from typing import Any")
        return "Any"

    def build(self):
        scope = vars(self.module)
        for name, value in scope.items():
            if name.startswith("__"):
                continue
            if inspect.isclass(value) and value.__module__ == self.name:
                self.klass(name, value)
            elif callable(value) and not inspect.isclass(value) and getattr(value, "__module__", None) == self.name:
                self.lines.append("")
                self.function(name, value)
            elif isinstance(value, (bool, int, float, str)) and not name.startswith("_"):
                self.lines.append("")
                self.lines.append("%s: %s" % (name, type(value).__qualname__))
        out = [HEADER.format(name=self.name)]
        out.extend(sorted(self.imports))
        for name in sorted(self.typevars):
            out.append("")
            out.append('%s = TypeVar("%s")' % (name, name))
        text = "\n".join(out) + "\n" + "\n".join(self.lines) + "\n"
        return re.sub(r"\n{3,}", "\n\n", text)


def stub_path(root, name):
    return root.joinpath(*name.split(".")).with_suffix(".pyi")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parents[1] / "src"))
    args = parser.parse_args(argv)
    root = pathlib.Path(args.root)
    stale = []
    names = extension_modules()
    for name in names:
        text = Stub(importlib.import_module(name)).build()
        path = stub_path(root, name)
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(str(path))
        else:
            path.write_text(text)
    if stale:
        print("stale stubs (run tools/stubgen.py):", *stale, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
