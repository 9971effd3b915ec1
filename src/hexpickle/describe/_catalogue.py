"""The callables that a dry run follows by what they are, and the unpickler's own machinery:
the one table that says what is modelled, so that everything else is unfollowed."""

from __future__ import annotations

import builtins
import copyreg
import importlib
import importlib.util
import io
import pickle
import sys
import types
from collections.abc import Callable
from typing import Any

from hexpickle._policy import (
    CODE_BUILDERS,
    LOOKUPS,
    NEW_MAKERS,
    VALUE_CONSTRUCTORS,
)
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
    "dill.loads": (_DILL, "bytes"),
    "dill._dill.loads": (_DILL, "bytes"),
    "dill.load": (_DILL, "stream"),
    "dill._dill.load": (_DILL, "stream"),
    "hexpickle.text.hex.decode": (_DILL, "hex"),
    "hexpickle.restricted.decode": (_DILL, "hex"),
}
_UNPICKLERS = {
    "pickle.Unpickler": _FILE,
    "_pickle.Unpickler": _FILE,
    "pickle._Unpickler": _PYTHON,
    "dill.Unpickler": _DILL,
    "dill._dill.Unpickler": _DILL,
}
_STREAMS = frozenset({"io.BytesIO", "_io.BytesIO"})
# Functions that import the module they are given by name; what they import joins the globals.
# __import__ returns the top-level package, unless asked for names from the module.
_IMPORTERS = frozenset(
    {"builtins.__import__", "importlib.import_module", "dill._dill._import_module", "pkgutil.resolve_name"}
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
_DILL_GETATTR = "dill._dill._getattr"
# dill's builders whose own code only builds a value from its arguments.
_DILL_VALUES = frozenset(
    f"dill._dill._{name}" for name in ("create_cell", "create_lock", "create_rlock", "load_type", "eval_repr")
)
# Functions that set or delete an attribute of their first argument (dill's closures set cells'
# contents so).
_SETATTRS = frozenset({"builtins.setattr", "builtins.delattr", "dill._dill._setattr", "dill._dill._delattr"})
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


# The argument shapes that each modelled callable's model follows exactly: those that the
# differential test (tests/test_catalogue_exact.py) holds against the real callable in a child,
# hostile ones included. A call of another shape, or of a modelled callable with no rule here,
# is not followed: its callable is listed among the unfollowed, as any other. The value types
# are called for real on plain values, so any shape of theirs is their own.
Shape = Callable[[tuple[Any, ...], dict[str, Any]], bool]


def _dotted(value: object) -> bool:
    """A module's absolute dotted name: identifiers joined by dots."""
    return type(value) is str and all(part.isidentifier() for part in value.split("."))


def _names(value: object) -> bool:
    """A fromlist that names submodules or attributes only (no "*", which imports all that
    the module's __all__ lists)."""
    if type(value) not in (list, tuple):
        return False
    assert isinstance(value, list | tuple)
    return all(type(item) is str and item.isidentifier() for item in value)


def _positional(least: int, most: int) -> Shape:
    return lambda args, kwargs: not kwargs and least <= len(args) <= most


def _import(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # __import__(name, globals, locals, fromlist, level): absolute names only (level 0, where
    # globals and locals are not read), a fromlist of names or nothing.
    if kwargs or not 1 <= len(args) <= 5 or not _dotted(args[0]):
        return False
    namespaces = args[1:3]
    fromlist = args[3] if len(args) > 3 else None
    level = args[4] if len(args) > 4 else 0
    return (
        all(value is None or type(value) is dict for value in namespaces)
        and (fromlist is None or _names(fromlist))
        and type(level) is int
        and level == 0
    )


def _import_module(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # import_module(name, package): an absolute name (package unread), or a relative one within
    # a package named in full that it does not climb out of.
    if kwargs or not 1 <= len(args) <= 2 or type(args[0]) is not str:
        return False
    name, package = args[0], args[1] if len(args) > 1 else None
    relative = name.lstrip(".")
    if len(relative) == len(name):
        return _dotted(name)
    level = len(name) - len(relative)
    if not _dotted(package):
        return False
    assert isinstance(package, str)
    return len(package.split(".")) >= level and (relative == "" or _dotted(relative))


def _dill_import_module(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # dill's _import_module(name, safe): a dotted name outside dill's __runtime__ modules.
    return (
        not kwargs
        and 1 <= len(args) <= 2
        and _dotted(args[0])
        and not args[0].startswith("__runtime__.")
        and (len(args) == 1 or type(args[1]) is bool)
    )


def _resolve_name(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # pkgutil.resolve_name("package.module:object.attribute") or ("package.module.object").
    if kwargs or len(args) != 1 or type(args[0]) is not str or args[0].count(":") > 1:
        return False
    return _dotted(args[0].replace(":", ".").removesuffix("."))


def _namedtuple(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # dill's _create_namedtuple(name, fieldnames, modulename, defaults): first imports
    # modulename.name, as _import_module does.
    if kwargs or not 3 <= len(args) <= 4:
        return False
    name, fields, module = args[:3]
    defaults = args[3] if len(args) > 3 else None
    return (
        type(name) is str
        and type(module) is str
        and _dotted(f"{module}.{name}")
        and not module.startswith("__runtime__")
        and (type(fields) is str or _names(fields))
        and (defaults is None or type(defaults) in (list, tuple))
    )


def _create_function(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # dill's _create_function(code, globals, name, defaults, closure, dict, kwdefaults): the
    # function's __dict__ and __kwdefaults__ are set from plain dicts only.
    return (
        not kwargs
        and 2 <= len(args) <= 7
        and all(value is None or type(value) is dict for value in args[5:7])
    )


def _stand_in_first(least: int, most: int) -> Shape:
    from hexpickle.describe._standins import _state

    return lambda args, kwargs: not kwargs and least <= len(args) <= most and _state(args[0]) is not None


def _newobj_ex(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    from hexpickle.describe._standins import _state

    return (
        not kwargs
        and len(args) == 3
        and _state(args[0]) is not None
        and type(args[1]) is tuple
        and type(args[2]) is dict
        and all(type(key) is str for key in args[2])
    )


def _reconstructor(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    from hexpickle.describe._standins import _state

    return not kwargs and len(args) == 3 and _state(args[0]) is not None and _state(args[1]) is not None


def _named(count: int) -> Shape:
    """count positional arguments, the second a str (an attribute's name)."""
    return lambda args, kwargs: not kwargs and len(args) == count and type(args[1]) is str


def _getattr(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # getattr(owner, name), and getattr(owner, name, default) where what it returns is modelled
    # alike either way: dill writes getattr(dill._dill, "_setattr", setattr).
    from hexpickle.describe._standins import _state

    if kwargs or len(args) not in (2, 3) or type(args[1]) is not str:
        return False
    if len(args) == 2:
        return True
    owner, default = _state(args[0]), _state(args[2])
    if owner is None or owner.name is None or default is None or default.modelled is None:
        return False
    found = owner.run.report.modelled(f"{owner.name}.{args[1]}")
    return found is not None and _ALIKE.get(found, found) == _ALIKE.get(default.modelled, default.modelled)


# dill's setters, which its pickles name where they are (getattr with builtins' as the default):
# modelled as builtins' own.
_ALIKE = {"dill._dill._setattr": "builtins.setattr", "dill._dill._delattr": "builtins.delattr"}


def _one_str(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return not kwargs and len(args) == 1 and type(args[0]) is str


def _lock(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return not kwargs and len(args) == 1 and type(args[0]) is bool


def _rlock(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return (
        not kwargs
        and len(args) == 2
        and type(args[0]) is int
        and 0 <= args[0] < 1 << 31
        and (args[1] is None or type(args[1]) is int)
    )


def _any(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return True


EXACT_SHAPES: dict[str, Shape] = {
    **dict.fromkeys(VALUE_CONSTRUCTORS, _any),
    "copyreg.__newobj__": _stand_in_first(1, 1 << 30),
    "copyreg.__newobj_ex__": _newobj_ex,
    "copyreg._reconstructor": _reconstructor,
    "dill._dill._create_function": _create_function,
    "dill._dill._create_type": _stand_in_first(1, 1 << 30),
    "dill._dill._create_code": _positional(1, 1 << 30),
    "dill._dill._create_namedtuple": _namedtuple,
    "dill._dill._create_cell": _positional(0, 1),
    "dill._dill._create_lock": _lock,
    "dill._dill._create_rlock": _rlock,
    "dill._dill._load_type": _one_str,
    "dill._dill._eval_repr": _one_str,
    "dill._dill._getattr": _positional(3, 3),
    "builtins.getattr": _getattr,
    "builtins.setattr": _named(3),
    "builtins.delattr": _named(2),
    "dill._dill._setattr": _named(3),
    "dill._dill._delattr": _named(2),
    "builtins.__import__": _import,
    "importlib.import_module": _import_module,
    "dill._dill._import_module": _dill_import_module,
    "pkgutil.resolve_name": _resolve_name,
    **dict.fromkeys(_LOADERS, _positional(1, 1)),
    **dict.fromkeys(_UNPICKLERS, _stand_in_first(1, 1)),
    **dict.fromkeys(_STREAMS, _positional(0, 1)),
}


def follows(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """Whether the model of the modelled callable name follows a call of it with these
    arguments exactly."""
    shape = EXACT_SHAPES.get(name)
    return shape is not None and shape(args, kwargs)
