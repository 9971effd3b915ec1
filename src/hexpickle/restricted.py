"""Decoding that loads only what you allow.

:func:`decode` reads hex text as hexpickle.text.hex.decode does, with the same checks, the same
hex stage and dill's unpickler, but the unpickler's find_class admits only the names in
SAFE_GLOBALS and those you allow, compared on the name as the unpickler would import it (after
dill's renames and, below protocol 3, the Python 2 ones). Any other name raises ForbiddenGlobal
before it is imported; dill's helpers that take an argument are admitted only for arguments that
build values.
"""

from __future__ import annotations

import contextlib
import io
import pickle
import threading
from collections.abc import Callable, Iterable
from typing import Any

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
    """A pickle asked for a global that the decoding does not allow; `name` says which."""

    def __init__(self, name: str) -> None:
        super().__init__(f"{name} is not an allowed global")
        self.name = name


def decode(value: str | bytes | bytearray, allow: Iterable[str | Any] = ()) -> Any:
    """The object that hex text holds, if its pickle asks for nothing beyond SAFE_GLOBALS and allow.

    value is read as hexpickle.text.hex.decode reads it (str, bytes or bytearray; ValueError for
    text that is not hex text). allow takes "module.qualname" strings and the classes and
    functions themselves. Raises ForbiddenGlobal, a pickle.UnpicklingError, for any other global,
    before it is imported; pickle.UnpicklingError for a persistent id, as decode does.
    """
    data = unhex(value)
    import dill  # at the call, as decode imports it

    trusted = frozenset(map(_name_of, allow)) if allow else frozenset()
    unpickler = _Restricted(io.BytesIO(data), trusted, dill)
    with _loads:
        try:
            return unpickler.load()
        except _UnpicklingError as error:
            raise pickle.UnpicklingError(*error.args).with_traceback(error.__traceback__) from None
        finally:
            # What one decoding admitted is not for the next, which may allow less.
            _extension_cache.clear()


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


class _Restricted(_Base):  # type: ignore[misc,valid-type]
    """dill's Unpickler, on the private base, with the check in find_class."""

    def __init__(self, file: io.BytesIO, trusted: frozenset[str], dill: Any) -> None:
        super().__init__(file)
        self._trusted = trusted  # the names the caller allows
        self._dill = dill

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
        return _guarded(imported, found) if imported in GUARDED and imported not in self._trusted else found

    def load(self) -> Any:
        # dill's Unpickler.load: an object of a class of __main__ gets the class of that name
        # that __main__ has now, unless dill.settings["ignore"].
        obj = super().load()
        main = self._dill._dill._main_module
        if (
            type(obj).__module__ == getattr(main, "__name__", "__main__")
            and not self._dill.settings["ignore"]
        ):
            with contextlib.suppress(AttributeError, TypeError):  # a class defined in a file
                obj.__class__ = getattr(main, type(obj).__name__)
        return obj


def _guarded(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    """function, admitting only the arguments that refusal admits; _eval_repr parses instead."""

    def guarded(*args: Any, **kwargs: Any) -> Any:
        refused = refusal(name, args, kwargs)
        if refused is not None:
            raise ForbiddenGlobal(refused)
        return parse_repr(args[0]) if name == "dill._dill._eval_repr" else function(*args, **kwargs)

    return guarded
