"""The names that a dry run knows: the callables it follows by what they are (the one table
that says what is modelled, so that everything else is unfollowed), what they are bound to in
this process, and the unpickler's own machinery."""

from __future__ import annotations

import builtins
import copyreg
import importlib
import importlib.util
import io
import pickle
import sys
import types

from hexpickle._policy import (
    CODE_BUILDERS,
    LOOKUPS,
    NEW_MAKERS,
    VALUE_CONSTRUCTORS,
)
from hexpickle._unpickling import Dill
from hexpickle.describe._records import Act

# How a loader reads: dill's rules over a stream (dill.loads, hexpickle's decode); the C
# unpickler over a stream (pickle.load) or over bytes (pickle.loads); the Python one.
_DILL, _FILE, _MEMORY, _PYTHON = "dill", "file", "memory", "python"

# Loaders, by the name they are imported by, and what they take: bytes, hex text, or a stream.
_LOADERS = {
    "pickle.loads": (_MEMORY, "bytes"),
    "_pickle.loads": (_MEMORY, "bytes"),
    "pickle._loads": (_PYTHON, "bytes"),
    "pickle.load": (_FILE, "stream"),
    "_pickle.load": (_FILE, "stream"),
    "pickle._load": (_PYTHON, "stream"),
    **dict.fromkeys(Dill.LOADS, (_DILL, "bytes")),
    **dict.fromkeys(Dill.LOAD, (_DILL, "stream")),
    "hexpickle.text.hex.decode": (_DILL, "hex"),
    "hexpickle.restricted.decode": (_DILL, "hex"),
}
_UNPICKLERS = {
    "pickle.Unpickler": _FILE,
    "_pickle.Unpickler": _FILE,
    "pickle._Unpickler": _PYTHON,
    **dict.fromkeys(Dill.UNPICKLER, _DILL),
}
_STREAMS = frozenset({"io.BytesIO", "_io.BytesIO"})
# Functions that import the module they are given by name; what they import joins the globals.
# __import__ returns the top-level package, unless asked for names from the module.
_IMPORTERS = frozenset(
    {"builtins.__import__", "importlib.import_module", Dill.IMPORT_MODULE, "pkgutil.resolve_name"}
)


# The objects that the unpickler itself consults as it reads, beyond its stream and its own
# objects (which are stand-ins here): copyreg's registry, the tables of Python 2 names, the
# unpickler classes, the import system, the frames and the memory of the process. A pickle that
# acts on one of them can change how the rest of it is read, and from there this reading cannot
# follow. The machinery is these modules and all within them, builtins itself, and these names
# of builtins and all within them.
_MACHINERY_MODULES = frozenset(
    {"copyreg", "copy_reg", "_compat_pickle", "pickle", "_pickle", "dill"}
    | {"sys", "importlib", "gc", "ctypes", "_ctypes", "inspect"}
)
_MACHINERY_BUILTINS = frozenset({"__dict__", "__import__", "__build_class__"})
# Callables that run code the pickle brings, or reach into every namespace of the process.
_BUILTIN_RUNNERS = ("eval", "exec", "compile", "globals", "vars", "locals", "breakpoint")
_RUNNER_OBJECTS = frozenset(id(getattr(builtins, name)) for name in _BUILTIN_RUNNERS)
_RUNNERS = frozenset(f"builtins.{name}" for name in _BUILTIN_RUNNERS)
# dill's _getattr evaluates text from the pickle: followed only as it writes dict views
# (dict_view_method), and for anything else it runs code that the pickle brings.
_DILL_GETATTR = Dill.GETATTR
# dill's builders whose own code only builds a value from its arguments.
_DILL_VALUES = frozenset(
    {Dill.CREATE_CELL, Dill.CREATE_LOCK, Dill.CREATE_RLOCK, Dill.LOAD_TYPE, Dill.EVAL_REPR}
)
# Functions that set or delete an attribute of their first argument (dill's closures set cells'
# contents so).
_SETATTRS = frozenset({"builtins.setattr", "builtins.delattr", Dill.SETATTR, Dill.DELATTR})
# Everything this reading follows by name: the rest runs code it does not look into.
_MODELLED = frozenset(
    {*VALUE_CONSTRUCTORS, *NEW_MAKERS, *CODE_BUILDERS, *_DILL_VALUES, *LOOKUPS, *_IMPORTERS, *_SETATTRS}
    | {_DILL_GETATTR}
    | {*_LOADERS, *_UNPICKLERS, *_STREAMS}
)
# Where the modelled callables are bound in this process, for names that reach them otherwise
# (shelve.Unpickler is pickle.Unpickler).
_MODELLED_OBJECTS = {id(obj): name for name, obj in VALUE_CONSTRUCTORS.items()} | {
    id(pickle.loads): "pickle.loads",
    id(pickle.load): "pickle.load",
    id(pickle.Unpickler): "pickle.Unpickler",
    id(pickle._loads): "pickle._loads",  # type: ignore[attr-defined]
    id(pickle._load): "pickle._load",  # type: ignore[attr-defined]
    id(pickle._Unpickler): "pickle._Unpickler",
    id(io.BytesIO): "io.BytesIO",
    id(getattr): "builtins.getattr",
    id(setattr): "builtins.setattr",
    id(delattr): "builtins.delattr",
    id(__import__): "builtins.__import__",
    id(importlib.import_module): "importlib.import_module",
    id(copyreg._reconstructor): "copyreg._reconstructor",  # type: ignore[attr-defined]
    id(copyreg.__newobj__): "copyreg.__newobj__",  # type: ignore[attr-defined]
    id(copyreg.__newobj_ex__): "copyreg.__newobj_ex__",  # type: ignore[attr-defined]
}


def _bound(name: str) -> object:
    """What the dotted name reaches in this process, through modules and classes already
    imported, without importing or running anything; _MISSING if it reaches nothing so."""
    parts = name.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        obj = sys.modules.get(".".join(parts[:cut]))
        if obj is None:
            continue
        for part in parts[cut:]:
            if not isinstance(obj, types.ModuleType | type):
                return _MISSING
            obj = vars(obj).get(part, _MISSING)
            if obj is _MISSING:
                return _MISSING
        return obj
    return _MISSING


def _bound_to(name: str) -> str | None:
    """The modelled callable that the dotted name is bound to in this process; None for any
    other, and where that cannot be told without importing."""
    obj = _bound(name)
    modelled = _MODELLED_OBJECTS.get(id(obj)) if obj is not _MISSING else None
    if modelled is None and obj is not _MISSING and "dill" in sys.modules:
        modelled = _dill_modelled().get(id(obj))
    return modelled


def _reached(name: str) -> object:
    """What the dotted name reaches in this process: a module imported under it, else as _bound
    finds it; _MISSING where that cannot be told without importing."""
    module = sys.modules.get(name)
    return module if module is not None else _bound(name)


def _canonical(name: str) -> str:
    """name, with its longest part that reaches a module of this process spelled as that module's
    own name (site.builtins.x is builtins.x, typing.collections.deque is collections.deque)."""
    parts = name.split(".")
    for cut in range(len(parts), 0, -1):
        obj = _reached(".".join(parts[:cut]))
        if isinstance(obj, types.ModuleType):
            own = vars(obj).get("__name__")
            return ".".join([own, *parts[cut:]]) if isinstance(own, str) else name
    return name


def _qualified(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _static(cls: type, name: str) -> object:
    """name as the classes of cls's MRO hold it, without running anything."""
    for klass in type.__dict__["__mro__"].__get__(cls):
        found = vars(klass).get(name, _MISSING)
        if found is not _MISSING:
            return found
    return _MISSING


# What a plain module's class and its bases hold: a lookup of any other name reads the module's
# namespace alone.
_MODULE_TYPE_NAMES = frozenset(name for cls in types.ModuleType.__mro__ for name in vars(cls))
_PLAIN_GETATTRIBUTE = (object.__getattribute__, type.__getattribute__, types.ModuleType.__getattribute__)
_PLAIN_SETATTR = (object.__setattr__, type.__setattr__, types.ModuleType.__setattr__)


def _lookup_code(owner: object, attribute: str) -> str | None:
    """The code, beyond a plain lookup, that looking attribute up on owner runs in this process:
    its class's own __getattribute__ or __getattr__, a module's __getattr__ where the module
    lacks the name, a descriptor's own __get__ (a property's getter, on an instance); None for a
    plain lookup."""
    cls = type(owner)
    if cls is types.ModuleType and attribute not in _MODULE_TYPE_NAMES:
        # The usual lookup, made at once: a plain module's namespace, else its __getattr__.
        namespace = vars(owner)
        if attribute in namespace or "__getattr__" not in namespace:
            return None
        return f"{namespace.get('__name__', cls.__name__)}.__getattr__"
    getattribute = _static(cls, "__getattribute__")
    if getattribute not in _PLAIN_GETATTRIBUTE:
        return f"{_qualified(cls)}.__getattribute__"
    if isinstance(owner, types.ModuleType):
        namespace = vars(owner)
        if attribute not in namespace and "__getattr__" in namespace:
            return f"{namespace.get('__name__', cls.__name__)}.__getattr__"
    found = _static(owner, attribute) if isinstance(owner, type) else _MISSING
    if found is _MISSING:
        found = _static(cls, attribute)
    if found is _MISSING:
        # Where the owner holds it (a module's namespace, an instance's __dict__) its class's
        # __getattr__ is not called; where it does not, it is: either way it may run.
        return None if _static(cls, "__getattr__") is _MISSING else f"{_qualified(cls)}.__getattr__"
    get = _static(type(found), "__get__")
    if isinstance(get, types.FunctionType) or (isinstance(found, property) and not isinstance(owner, type)):
        return f"{_qualified(type(found))}.__get__"
    return None


def _finding_runs(name: str) -> str | None:
    """The code, beyond plain lookups, that finding the dotted name by attribute from its longest
    part imported in this process runs (find_class's lookups); None where they are plain, and
    where this process has not imported the module (what it holds cannot be told without
    importing it)."""
    module, _, attribute = name.rpartition(".")
    obj = sys.modules.get(module)
    if obj is not None:  # the usual global: an attribute of a module imported under its name
        return _lookups_run(obj, [attribute])
    parts = name.split(".")
    for cut in range(len(parts) - 2, 0, -1):
        obj = sys.modules.get(".".join(parts[:cut]))
        if obj is not None:
            return _lookups_run(obj, parts[cut:])
    return None


def _lookups_run(obj: object, attributes: list[str]) -> str | None:
    """The code, beyond plain lookups, that looking the attributes up one in the other from obj
    runs (_lookup_code); None where they are plain, or reach what holds no names."""
    for part in attributes:
        runs = _lookup_code(obj, part)
        if runs is not None:
            return runs
        if not isinstance(obj, _NAMESPACES):
            return None
        obj = vars(obj).get(part, _MISSING) if isinstance(obj, types.ModuleType) else _static(obj, part)
        if obj is _MISSING:
            return None
    return None


_NAMESPACES = (types.ModuleType, type)


def _setting_runs(name: str) -> str | None:
    """The code, beyond a plain setattr, that setting an attribute of what the dotted name reaches
    runs: its class's own __setattr__; where this process cannot tell what the name reaches, that
    is not known either."""
    obj = _reached(name)
    if obj is _MISSING:
        return f"{name}.__setattr__"
    setattr_ = _static(type(obj), "__setattr__")
    return None if setattr_ in _PLAIN_SETATTR else f"{_qualified(type(obj))}.__setattr__"


def _python_code(name: str) -> bool:
    """Whether the modelled callable name is Python code in this process (a function, or a class
    with methods written in Python), whose code reads globals as it runs; so is one this process
    has not imported."""
    obj = _reached(name)
    if isinstance(obj, type):
        return any(
            isinstance(value, types.FunctionType | classmethod | staticmethod | property)
            for klass in obj.__mro__
            for value in vars(klass).values()
        )
    return obj is _MISSING or isinstance(obj, types.FunctionType | types.MethodType)


def _runs_code(name: str | None) -> bool:
    """Whether name is eval, exec or a relative, under its own name or any other."""
    return name is not None and (name in _RUNNERS or id(_bound(name)) in _RUNNER_OBJECTS)


_MISSING = object()


def _dill_modelled() -> dict[int, str]:
    """dill's modelled callables, where this process has imported dill (describe never does)."""
    found = {}
    for name in _MODELLED:
        module, _, attribute = name.rpartition(".")
        if module.startswith("dill") and module in sys.modules:
            obj = vars(sys.modules[module]).get(attribute)
            if obj is not None:
                found[id(obj)] = name
    return found


def _is_machinery(name: str | None) -> bool:
    """Whether name is of the machinery, as spelled or as the module it reaches in this process
    spells itself (site.builtins is builtins)."""
    if name is None:
        return False
    return _spelled_machinery(name) or _spelled_machinery(_canonical(name))


def _spelled_machinery(name: str) -> bool:
    top, _, rest = name.partition(".")
    return top in _MACHINERY_MODULES or (
        top == "builtins" and (not rest or rest.partition(".")[0] in _MACHINERY_BUILTINS)
    )


# Methods that the unpickler calls to change an object (BUILD, APPEND(S), ADDITEMS), and what
# they do.
_MUTATORS = {
    "__setstate__": Act.SET_STATE,
    "extend": Act.ADD_ITEMS,
    "append": Act.ADD_ITEMS,
    "add": Act.ADD_ITEMS,
}
