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
    if name is None:
        return False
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
