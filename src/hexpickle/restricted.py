"""Decoding that loads only what you allow.

:func:`decode` reads hex text as hexpickle.text.hex.decode does, with the same checks, the same
hex stage and dill's unpickler, but the unpickler's find_class admits only the names in
SAFE_GLOBALS and those you allow, compared on the name as the unpickler would import it (after
dill's renames and, below protocol 3, the Python 2 ones). Any other name raises ForbiddenGlobal
before it is imported; dill's helpers that take an argument are admitted only for arguments that
build values, values are bounded by the text's size, and a pickle may change only what it made.
The rules are hexpickle._policy's, applied to a dry run of the pickle before the real load.
"""

from __future__ import annotations

import contextlib
import io
import pickle
import threading
from collections.abc import Callable, Iterator
from typing import Any, Protocol

from hexpickle._policy import (
    GUARDED,
    LOOKUPS,
    SAFE_GLOBALS,
    admitted,
    lookup_admitted,
    memo_refusal,
    parse_repr,
    refusal,
    verdict,
)
from hexpickle._unpickling import DILL_MAIN, DILL_NONE_TYPE, decode_name, private_unpickler
from hexpickle.describe import describe_pickle
from hexpickle.text._unhex import largest_memo_index, unhex

__all__ = ["SAFE_GLOBALS", "ForbiddenGlobal", "decode"]


class ForbiddenGlobal(pickle.UnpicklingError):
    """A pickle asked for what the decoding does not allow: a global, a call of a guarded helper,
    more than its size allows, or a change to an object that the load did not make; `name` says
    which."""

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
    functions themselves, in any iterable. A pickle that imports anything is first read by
    hexpickle.describe's dry run, and loaded only if hexpickle._policy admits all it found: every
    global in SAFE_GLOBALS or allowed, dill's helpers given only arguments that build values,
    values within the limits that the text's size sets, and BUILD, item assignment and appends
    only on objects that the load itself made. Else it raises ForbiddenGlobal, a
    pickle.UnpicklingError, before anything is imported or changed. Every other failure is a
    pickle.UnpicklingError too (a persistent id, as decode refuses it; an error that building a
    value raises, named in the message).

    Allowing a loader (pickle.loads, this decode, ...) lets the pickle load another pickle with
    an allow-list of its own choosing: allow only what you would let the text run.
    """
    data = unhex(value)
    import dill  # at the call, as decode imports it

    if isinstance(allow, str):
        raise TypeError("allow takes an iterable of names, classes and functions, not a str")
    given = {_name_of(item): item for item in allow}
    trusted = frozenset(given)
    classes = {name: item for name, item in given.items() if not isinstance(item, str)}
    private = _private()
    # A text whose memo would outgrow it goes to the dry run, which refuses it.
    if memo_refusal(largest_memo_index(data), len(data)) is None:
        try:
            return _load(private, data, trusted, dill, checked=False)
        except _NeedsReading:
            pass
    try:
        refused = verdict(describe_pickle(data), trusted, classes)
    except ValueError as error:  # malformed past what the first reading met
        raise pickle.UnpicklingError(str(error)) from None
    if refused:
        first = refused[0]
        raise ForbiddenGlobal(first.name, first.message)
    return _load(private, data, trusted, dill, checked=True)


class _NeedsReading(Exception):
    """A pickle asked for a global: it is loaded only after a dry run of it."""


def _load(private: _Private, data: bytes, trusted: frozenset[str], dill: Any, checked: bool) -> Any:
    unpickler = private.Restricted(io.BytesIO(data), trusted, dill, checked)
    cache = private.cache
    # What one decoding admits is not for another, which may allow less: a decoding within this
    # one (from a __setstate__ it runs) starts with an empty cache, and leaves this one's as it
    # was.
    outer = dict(cache)
    cache.clear()
    try:
        return unpickler.load()
    except (ForbiddenGlobal, _NeedsReading):
        raise
    except private.UnpicklingError as error:
        raise pickle.UnpicklingError(*error.args).with_traceback(error.__traceback__) from None
    except pickle.UnpicklingError:
        raise
    except Exception as error:
        raise pickle.UnpicklingError(f"{type(error).__name__}: {error}") from error
    finally:
        cache.clear()
        cache.update(outer)


def _name_of(item: str | Any) -> str:
    if isinstance(item, str):
        return item
    try:
        return f"{item.__module__}.{item.__qualname__}"
    except AttributeError:
        raise TypeError(
            f"allow takes 'module.qualname' strings, classes and functions, not {item!r}"
        ) from None


class _Private(threading.local):
    """This thread's copy of the C unpickler, with its own extension cache (see
    private_unpickler): a cache per thread, so that decodings in different threads neither share
    what they admitted nor wait for each other."""

    def __init__(self) -> None:
        base, self.cache, self.UnpicklingError = private_unpickler()

        class Restricted(base):  # type: ignore[misc,valid-type]
            """dill's Unpickler, on the private base, with the check in find_class."""

            def __init__(self, file: io.BytesIO, trusted: frozenset[str], dill: Any, checked: bool) -> None:
                super().__init__(file)
                self._trusted = trusted  # the names the caller allows
                self._dill = dill
                self._checked = checked  # whether the policy has admitted the pickle

            def find_class(self, module: str, name: str) -> Any:
                if not self._checked:
                    raise _NeedsReading
                imported = decode_name(base.find_class, self, module, name)
                # The policy said so; kept as a second lock. Lookups are checked at each call.
                if not admitted(imported, self._trusted) and imported not in LOOKUPS:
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
                if imported in LOOKUPS and imported not in self._trusted:
                    return _lookup(found, self._trusted)
                return found

            def load(self) -> Any:
                obj = super().load()
                # dill's Unpickler.load: an object of a class of __main__ gets the class of that
                # name that __main__ has now, unless dill.settings["ignore"]; here only a class
                # allowed by name.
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

        self.Restricted = Restricted


_private_copies = _Private()


def _private() -> _Private:
    return _private_copies


def _lookup(function: Callable[..., Any], trusted: frozenset[str]) -> Callable[..., Any]:
    """getattr (or dill's _get_attr), admitting only what lookup_admitted admits."""

    def lookup(owner: Any, attribute: Any, *default: Any) -> Any:
        name = getattr(owner, "__qualname__", None)
        owner_name = f"{getattr(owner, '__module__', '')}.{name}" if isinstance(name, str) else ""
        if not isinstance(attribute, str) or not lookup_admitted(owner_name, attribute, trusted):
            raise ForbiddenGlobal(f"{owner_name or type(owner).__name__}.{attribute}")
        return function(owner, attribute, *default)

    return lookup


def _guarded(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    """function, admitting only the arguments that refusal admits; what _eval_repr and _getattr
    would evaluate is parsed or looked up instead."""

    def guarded(*args: Any, **kwargs: Any) -> Any:
        refused = refusal(name, args, kwargs)
        if refused is not None:
            raise ForbiddenGlobal(refused)
        if name == "dill._dill._eval_repr":
            return parse_repr(args[0])
        if name == "dill._dill._getattr":
            return vars(dict)[args[1]]
        return function(*args, **kwargs)

    return guarded
