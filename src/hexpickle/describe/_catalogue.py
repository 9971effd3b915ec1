"""The argument shapes that each modelled callable's model follows exactly."""

from __future__ import annotations

import keyword
from collections.abc import Callable
from typing import Any

from hexpickle._policy import VALUE_CONSTRUCTORS, refusal
from hexpickle._unpickling import Dill
from hexpickle.describe._names import _LOADERS, _STREAMS, _UNPICKLERS
from hexpickle.describe._standins import _state

# The argument shapes that each modelled callable's model follows exactly: those that the
# differential test (tests/test_catalogue_exact.py) holds against the real callable in a child,
# hostile ones included. A call of another shape, or of a modelled callable with no rule here,
# is not followed: its callable is listed among the unfollowed, as any other. The value types
# are called for real on plain values, so any shape of theirs is their own (but _codecs.encode's,
# whose codec and error handler are looked up by name).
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
    # modulename.name, as _import_module does; where that finds nothing, makes the class with
    # collections.namedtuple, which the arguments pass: names that are identifiers and no
    # keyword, fields that do not start with "_" nor repeat, no more defaults than fields.
    if kwargs or not 3 <= len(args) <= 4:
        return False
    name, fields, module = args[:3]
    defaults = args[3] if len(args) > 3 else None
    if not (
        type(name) is str
        and type(module) is str
        and _dotted(f"{module}.{name}")
        and not module.startswith("__runtime__")
        and (type(fields) is str or _names(fields))
        and (defaults is None or type(defaults) in (list, tuple))
    ):
        return False
    names = fields.replace(",", " ").split() if isinstance(fields, str) else list(fields)
    return (
        name.isidentifier()
        and not keyword.iskeyword(name)
        and not any(keyword.iskeyword(field) or field.startswith("_") for field in names)
        and len(set(names)) == len(names)
        and (defaults is None or len(defaults) <= len(names))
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
    return lambda args, kwargs: not kwargs and least <= len(args) <= most and _state(args[0]) is not None


def _newobj_ex(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return (
        not kwargs
        and len(args) == 3
        and _state(args[0]) is not None
        and type(args[1]) is tuple
        and type(args[2]) is dict
        and all(type(key) is str for key in args[2])
    )


def _reconstructor(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return not kwargs and len(args) == 3 and _state(args[0]) is not None and _state(args[1]) is not None


def _named(count: int) -> Shape:
    """count positional arguments, the second a str (an attribute's name)."""
    return lambda args, kwargs: not kwargs and len(args) == count and type(args[1]) is str


def _getattr(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # getattr(owner, name), and getattr(owner, name, default) where what it returns is modelled
    # alike either way: dill writes getattr(dill._dill, "_setattr", setattr).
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
_ALIKE = {Dill.SETATTR: "builtins.setattr", Dill.DELATTR: "builtins.delattr"}


def _one_str(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return not kwargs and len(args) == 1 and type(args[0]) is str


def _lock(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return not kwargs and len(args) == 1 and type(args[0]) is bool


def _rlock(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # dill's _create_rlock(count, owner): a lock that no thread owns (owner None, or 0 as dill
    # writes it); a lock owned by another thread than the one that loads raises.
    return (
        not kwargs
        and len(args) == 2
        and type(args[0]) is int
        and 0 <= args[0] < 1 << 31
        and (args[1] is None or (type(args[1]) is int and args[1] == 0))
    )


def _any(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    return True


def _latin1(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    # _codecs.encode(text, "latin1"), as pickle writes bytes below protocol 3: the shape that
    # restricted's guard takes. Another codec is looked up by the pickle's name (which imports
    # it), an error handler is the process's own.
    return refusal("_codecs.encode", args, kwargs) is None


EXACT_SHAPES: dict[str, Shape] = {
    **dict.fromkeys(VALUE_CONSTRUCTORS, _any),
    "_codecs.encode": _latin1,
    "copyreg.__newobj__": _stand_in_first(1, 1 << 30),
    "copyreg.__newobj_ex__": _newobj_ex,
    "copyreg._reconstructor": _reconstructor,
    Dill.CREATE_FUNCTION: _create_function,
    Dill.CREATE_TYPE: _stand_in_first(1, 1 << 30),
    Dill.CREATE_CODE: _positional(1, 1 << 30),
    Dill.CREATE_NAMEDTUPLE: _namedtuple,
    Dill.CREATE_CELL: _positional(0, 1),
    Dill.CREATE_LOCK: _lock,
    Dill.CREATE_RLOCK: _rlock,
    Dill.LOAD_TYPE: _one_str,
    Dill.EVAL_REPR: _one_str,
    Dill.GETATTR: _positional(3, 3),
    "builtins.getattr": _getattr,
    "builtins.setattr": _named(3),
    "builtins.delattr": _named(2),
    Dill.SETATTR: _named(3),
    Dill.DELATTR: _named(2),
    "builtins.__import__": _import,
    "importlib.import_module": _import_module,
    Dill.IMPORT_MODULE: _dill_import_module,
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
