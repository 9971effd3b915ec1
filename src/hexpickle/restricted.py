"""Decoding that loads only what you allow.

:func:`decode` reads hex text as hexpickle.text.hex.decode does, with the same checks, the same
hex stage and dill's unpickler, but the unpickler's find_class admits only the names in
SAFE_GLOBALS and those you allow, compared on the name as the unpickler would import it (after
dill's renames and, below protocol 3, the Python 2 ones). Any other name raises ForbiddenGlobal
before it is imported; dill's helpers that take an argument are admitted only for arguments that
build values, and a pickle may not change the classes and functions it is given.
"""

from __future__ import annotations

import contextlib
import io
import pickle
import threading
import types
from collections.abc import Callable, Iterator
from typing import Any, Protocol

from hexpickle._unpickling import (
    DILL_MAIN,
    DILL_NONE_TYPE,
    GUARDED,
    SAFE_GLOBALS,
    decode_name,
    parse_repr,
    private_unpickler,
    refusal,
)
from hexpickle.text._unhex import unhex

__all__ = ["SAFE_GLOBALS", "ForbiddenGlobal", "decode"]


class ForbiddenGlobal(pickle.UnpicklingError):
    """A pickle asked for a global that the decoding does not allow, or set an attribute of one
    that it was given; `name` says which."""

    def __init__(self, name: str, message: str | None = None) -> None:
        super().__init__(message or f"{name} is not an allowed global")
        self.name = name


class _Collection(Protocol):
    """A collection of names, classes and functions. A str iterates as names too, but its
    __contains__ takes str alone, which makes it no _Collection: allow="x" is a type error."""

    def __iter__(self) -> Iterator[str | Any]: ...
    def __contains__(self, item: object, /) -> bool: ...


def decode(value: str | bytes | bytearray, allow: _Collection | Iterator[str | Any] = ()) -> Any:
    """The object that hex text holds, if its pickle asks for nothing beyond SAFE_GLOBALS and allow.

    value is read as hexpickle.text.hex.decode reads it (str, bytes or bytearray; ValueError for
    text that is not hex text). allow takes "module.qualname" strings and the classes and
    functions themselves, in any iterable. Raises ForbiddenGlobal, a pickle.UnpicklingError, for
    any other global, before it is imported, and for a pickle that sets attributes of a class or
    function it was given (which are then set back); pickle.UnpicklingError for a persistent id,
    as decode does, and for errors of the values' own making that PickleErrors would not catch.
    """
    data = unhex(value)
    import dill  # at the call, as decode imports it

    if isinstance(allow, str):
        raise TypeError("allow takes an iterable of names, classes and functions, not a str")
    trusted = frozenset(map(_name_of, allow))
    unpickler = _Restricted(io.BytesIO(data), trusted, dill)
    with _loads:
        # What one decoding admits is not for another, which may allow less: a decoding within
        # this one (from a __setstate__ it runs) starts with an empty cache, and leaves this
        # one's as it was.
        outer = dict(_extension_cache)
        _extension_cache.clear()
        try:
            return unpickler.load()
        except _UnpicklingError as error:
            raise pickle.UnpicklingError(*error.args).with_traceback(error.__traceback__) from None
        except _NOT_PICKLE_ERRORS as error:
            if isinstance(error, _PICKLE_ERRORS):
                raise
            raise pickle.UnpicklingError(f"{type(error).__name__}: {error}") from error
        finally:
            _extension_cache.clear()
            _extension_cache.update(outer)


# Errors that the values a pickle builds raise (Fraction(1, 0), timedelta(10**20), a codec
# that is not there, nesting too deep, a warning made an error) and that hexpickle.text.hex's
# PickleErrors would not catch: restricted decoding raises them as pickle.UnpicklingError.
_NOT_PICKLE_ERRORS = (ArithmeticError, LookupError, RecursionError, Warning)
_PICKLE_ERRORS = (KeyError, IndexError)


def _name_of(item: str | Any) -> str:
    if isinstance(item, str):
        return item
    try:
        return f"{item.__module__}.{item.__qualname__}"
    except AttributeError:
        raise TypeError(
            f"allow takes 'module.qualname' strings, classes and functions, not {item!r}"
        ) from None


# The C unpickler of a private copy of _pickle, so that extension codes cached by other decodes
# never reach find_class's check unasked: its cache holds only what one decoding admitted, and
# one decoding at a time runs (a decoding within a decoding, in the same thread, may start).
_Base, _extension_cache, _UnpicklingError = private_unpickler()
_loads = threading.RLock()

_IMMUTABLE_TYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE: built-in and extension types
# Attributes of a class or a function that BUILD may set and that are not in its __dict__.
_TYPE_ATTRIBUTES = ("__name__", "__qualname__", "__bases__", "__class__")
_FUNCTION_ATTRIBUTES = (
    "__code__",
    "__defaults__",
    "__kwdefaults__",
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__annotations__",
    "__type_params__",
)


class _Restricted(_Base):  # type: ignore[misc,valid-type]
    """dill's Unpickler, on the private base, with the check in find_class."""

    def __init__(self, file: io.BytesIO, trusted: frozenset[str], dill: Any) -> None:
        super().__init__(file)
        self._trusted = trusted  # the names the caller allows
        self._dill = dill
        # The classes and functions that find_class handed out, as they were then: BUILD sets
        # attributes of whatever it is given, and nothing that pickle or dill writes does that to
        # a global, so a load that changed one is refused and the change undone.
        self._given: dict[int, tuple[str, Any, dict[str, Any]]] = {}

    def find_class(self, module: str, name: str) -> Any:
        imported = decode_name(_Base.find_class, self, module, name)
        if imported not in SAFE_GLOBALS and imported not in self._trusted:
            raise ForbiddenGlobal(imported)
        # dill's own find_class, from here on.
        if (module, name) == DILL_MAIN:
            return self._dill._dill._main_module.__dict__
        if (module, name) == DILL_NONE_TYPE:
            return type(None)
        found = super().find_class("dill._dill" if module == "dill.dill" else module, name)
        # A guarded global that the caller allows by name is theirs to trust whole.
        if imported in GUARDED and imported not in self._trusted:
            return _guarded(imported, found)
        attributes = _attributes(found)
        if attributes is not None and id(found) not in self._given:
            self._given[id(found)] = (imported, found, attributes)
        return found

    def load(self) -> Any:
        try:
            obj = super().load()
        except BaseException:
            self._set_back()
            raise
        self._set_back()
        # dill's Unpickler.load: an object of a class of __main__ gets the class of that name
        # that __main__ has now, unless dill.settings["ignore"]; here only a class allowed by name.
        main = self._dill._dill._main_module
        module, name = getattr(main, "__name__", "__main__"), type(obj).__name__
        if (
            type(obj).__module__ == module
            and not self._dill.settings["ignore"]
            and f"{module}.{name}" in self._trusted
        ):
            with contextlib.suppress(AttributeError, TypeError):  # a class defined in a file
                obj.__class__ = getattr(main, name)
        return obj

    def _set_back(self) -> None:
        """Undoes what the load changed of the classes and functions it was given, and refuses
        the load if it changed anything."""
        changed = []
        for imported, given, before in self._given.values():
            after = _attributes(given)
            assert after is not None
            # Compared by identity: == might run what the pickle put there.
            these = [
                name
                for name in before.keys() | after.keys()
                if before.get(name, _MISSING) is not after.get(name, _MISSING)
            ]
            if these:
                _restore(given, before, after)
                changed += sorted(f"{imported}.{name}" for name in these)
        if changed:
            raise ForbiddenGlobal(changed[0], f"the pickle sets {', '.join(changed)}, which is not allowed")


_MISSING = object()


def _attributes(obj: Any) -> dict[str, Any] | None:
    """What BUILD could change of a class or a function written in Python; None for anything
    else (a built-in type cannot be changed, and an object given by name is a value)."""
    if isinstance(obj, type) and not obj.__flags__ & _IMMUTABLE_TYPE:
        return {**vars(obj), **{attribute: getattr(obj, attribute) for attribute in _TYPE_ATTRIBUTES}}
    if isinstance(obj, types.FunctionType):
        return {**vars(obj), **{attribute: getattr(obj, attribute) for attribute in _FUNCTION_ATTRIBUTES}}
    return None


def _restore(obj: Any, before: dict[str, Any], after: dict[str, Any]) -> None:
    for attribute in after.keys() - before.keys():
        with contextlib.suppress(AttributeError, TypeError):
            delattr(obj, attribute)
    for attribute, value in before.items():
        if after.get(attribute, _MISSING) is not value:
            with contextlib.suppress(AttributeError, TypeError):
                setattr(obj, attribute, value)


def _guarded(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    """function, admitting only the arguments that refusal admits; _eval_repr parses instead."""

    def guarded(*args: Any, **kwargs: Any) -> Any:
        refused = refusal(name, args, kwargs)
        if refused is not None:
            raise ForbiddenGlobal(refused)
        return parse_repr(args[0]) if name == "dill._dill._eval_repr" else function(*args, **kwargs)

    return guarded
