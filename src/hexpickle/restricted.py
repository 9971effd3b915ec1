"""Decoding that loads only what you allow.

:func:`decode` reads hex text as hexpickle.text.hex.decode does, with the same checks, the same
hex stage and dill's rules over the C unpickler. Before anything is imported, a pass over the
pickle's opcodes (hexpickle._plan) tells every global it asks for, what it does with each, and
what BUILD, item assignment and appends act on; hexpickle._policy admits the pickle only if each
global is in SAFE_GLOBALS or allowed, in a role the loader can serve, and each change is to an
object the load makes itself. Then the load runs, and find_class hands out, where the text calls
a default-set constructor, one of copyreg's or dill's helpers or a lookup, a guard that decides
at the call on the real arguments (hexpickle._guards). Nothing outside the load changes.
"""

from __future__ import annotations

import contextlib
import functools
import io
import pickle
import types
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Protocol, cast

from hexpickle import _guards
from hexpickle._plan import Plan, Role, Stop, plan
from hexpickle._policy import (
    GUARDED,
    GUARDS_NEEDED,
    LOOKUPS,
    NAMEDTUPLE,
    SAFE_GLOBALS,
    SHAPES,
    VALUE_CONSTRUCTORS,
    Allowed,
    Budget,
    ForbiddenGlobal,
    Refused,
    admit,
    item_budget,
)
from hexpickle._unpickling import DILL_MAIN, DILL_NONE_TYPE, decode_name
from hexpickle.text._unhex import unhex

__all__ = ["SAFE_GLOBALS", "ForbiddenGlobal", "Outcome", "check", "decode", "refusal_before_loading"]


class _Collection(Protocol):
    """A collection of names, classes and functions. A str iterates as names too, but its
    __contains__ takes str alone, which makes it no _Collection: allow="x" is a type error."""

    def __iter__(self) -> Iterator[str | Any]: ...
    def __contains__(self, item: object, /) -> bool: ...


def decode(value: str | bytes | bytearray, allow: _Collection | Iterator[str | Any] = ()) -> Any:
    """The object that hex text holds, if its pickle asks for nothing beyond SAFE_GLOBALS and allow.

    value is read as hexpickle.text.hex.decode reads it (str, bytes or bytearray; ValueError for
    text that is not hex text). allow takes "module.qualname" strings (a class's public spelling,
    such as "pathlib.PurePosixPath", allows the class it is bound to) and the classes and
    functions themselves, in any iterable. The pickle is loaded only if every global it asks for
    is in SAFE_GLOBALS or allowed, BUILD, item assignment and appends act only on objects the
    load makes, and every call of the default set's constructors and helpers keeps to the limits
    that the text's size sets, checked at the call on the real arguments. Else ForbiddenGlobal,
    a pickle.UnpicklingError, is raised; a refusal that the opcodes show comes before anything is
    imported. Every other failure is a pickle.UnpicklingError too (a persistent id, as decode
    refuses it; an error that building a value raises, named in the message).

    Allowing a loader (pickle.loads, this decode, ...) lets the pickle load another pickle with
    an allow-list of its own choosing: allow only what you would let the text run.
    """
    data = unhex(value)
    import dill  # at the call, as decode imports it

    return _load(data, allowed(allow), dill)


@dataclass(frozen=True)
class Outcome:
    """What restricted.decode does with a pickle, found by running it with the value dropped:
    loaded (refusal and error None), refused (refusal, a ForbiddenGlobal), or failed (error,
    the pickle.UnpicklingError that building a value raised)."""

    refusal: ForbiddenGlobal | None = None
    error: pickle.UnpicklingError | None = None
    malformed: bool = False  # the error is the unpickler's own: the bytes are no pickle it reads


def check(data: bytes, allow: _Collection | Iterator[str | Any] = ()) -> Outcome:
    """restricted.decode's own answer for the pickle bytes data, the value dropped: what the
    hexpickle command reports."""
    import dill

    try:
        _load(data, allowed(allow), dill)
    except ForbiddenGlobal as refused:
        return Outcome(refusal=refused)
    except pickle.UnpicklingError as error:
        cause = error.__cause__
        return Outcome(error=error, malformed=cause is None or isinstance(cause, EOFError))
    return Outcome()


def allowed(allow: _Collection | Iterator[str | Any]) -> Allowed:
    """The names and objects that allow holds (see decode)."""
    if isinstance(allow, str):
        raise TypeError("allow takes an iterable of names, classes and functions, not a str")
    if isinstance(allow, type | types.FunctionType | types.BuiltinFunctionType | types.MethodType):
        shown = getattr(allow, "__qualname__", "...")
        raise TypeError(f"allow takes a list of classes, functions and names: allow=[{shown}]")
    objects: dict[str, Any] = {}
    names: set[str] = set()
    for item in allow:
        name = _name_of(item)
        names.add(name)
        if not isinstance(item, str):
            objects[name] = item
            continue
        bound = _bound_name(name)
        if bound is not None and bound[0] != name:
            names.add(bound[0])
            objects[bound[0]] = bound[1]
    return Allowed(frozenset(names), objects)


@functools.cache
def _public(name: str) -> tuple[str, Any] | None:
    import pkgutil

    obj = pkgutil.resolve_name(name)
    if not isinstance(obj, type):
        return None
    return (f"{obj.__module__}.{obj.__qualname__}", obj)


def _bound_name(name: str) -> tuple[str, Any] | None:
    """The class's own name and the class, for a name the caller gave that is bound to a class
    under another (pathlib.PurePosixPath is pathlib._local.PurePosixPath); None where the name
    does not import here (the load will say so if it matters)."""
    if "." not in name:
        return None
    try:
        return _public(name)
    except Exception:  # whatever importing the caller's module raises
        return None


def _name_of(item: str | Any) -> str:
    if isinstance(item, str):
        return item
    try:
        return f"{item.__module__}.{item.__qualname__}"
    except AttributeError:
        raise TypeError(
            f"allow takes 'module.qualname' strings, classes and functions, not {item!r}"
        ) from None


# The messages with which decode's unpickler refuses what a restricted load refuses before it.
_STOPS = {
    Stop.PERSISTENT_ID: "A load persistent id instruction was encountered, but no persistent_load "
    "function was specified.",
    Stop.BUFFER: "pickle stream refers to out-of-band data but no *buffers* argument was given",
}


def refusal_before_loading(
    data: bytes, allow: _Collection | Iterator[str | Any] = ()
) -> ForbiddenGlobal | None:
    """What restricted.decode refuses of the pickle bytes data before it loads anything (the
    opcodes' reading, judged), or None: what a dry run that loads nothing can tell of it."""
    try:
        _admitted(data, plan(data, item_budget(len(data))), allowed(allow))
    except ForbiddenGlobal as refused:
        return refused
    except pickle.UnpicklingError:
        return None
    return None


def imported_names(data: bytes) -> list[str]:
    """The names of the globals that the pickle bytes data asks for, as the load imports them,
    where the text spells them."""
    return [
        name
        for occurrence in plan(data, item_budget(len(data))).globals
        if (name := _static_name(*occurrence[:2], occurrence.protocol)) is not None
    ]


def _admitted(data: bytes, found: Plan, allowed: Allowed) -> tuple[list[str | None], Budget]:
    """The names the load will import and the load's budget, if the policy admits the plan;
    else the refusal, raised."""
    if found.stop in _STOPS:
        raise pickle.UnpicklingError(_STOPS[found.stop])
    names = [_static_name(*occurrence[:2], occurrence.protocol) for occurrence in found.globals]
    budget = Budget(len(data))
    refused = admit(found, names, allowed, budget, len(data))
    if refused is not None:
        raise ForbiddenGlobal(refused.name, refused.message, refused.kind)
    return names, budget


def _load(data: bytes, allowed: Allowed, dill: Any) -> Any:
    found = plan(data, item_budget(len(data)))
    names, budget = _admitted(data, found, allowed)
    if not found.globals:
        # Nothing is imported or called: the C unpickler alone reads it as dill's would, from a
        # stream (which reads frames as pickle.loads does not).
        return _run(pickle.Unpickler(io.BytesIO(data)).load)
    return _run(_Restricted(io.BytesIO(data), found.globals, names, allowed, budget, dill).load)


def _run(load: Any) -> Any:
    try:
        return load()
    except pickle.UnpicklingError:
        raise
    except Exception as error:
        raise pickle.UnpicklingError(f"{type(error).__name__}: {error}") from error


# The C unpickler's own find_class, unbound: decode_name asks it what it would import.
_FIND_CLASS = cast(types.MethodDescriptorType, pickle.Unpickler.find_class)

# An unpickler that has read a protocol 2 pickle keeps that protocol, at which find_class
# renames Python 2's names: with it, the name a global below protocol 3 is imported by is found
# as the load will find it, without importing anything.
_BELOW_3 = pickle.Unpickler(io.BytesIO(b"\x80\x02N."))
_BELOW_3.load()


@functools.lru_cache(maxsize=4096)
def _static_name(module: str | None, name: str | None, protocol: int) -> str | None:
    """The name the load will import for (module, name) at that protocol, by dill's rules and
    the unpickler's renames; None where the text computes it."""
    if module is None or name is None:
        return None
    if protocol < 3:
        return decode_name(_FIND_CLASS, _BELOW_3, module, name)
    if module == "__builtin__" and (module, name) in (DILL_MAIN, DILL_NONE_TYPE):
        return decode_name(_FIND_CLASS, _BELOW_3, module, name)
    return f"{'dill._dill' if module == 'dill.dill' else module}.{name}"


class _Restricted(pickle.Unpickler):
    """The C unpickler with dill's find_class rules, handing out what each global's roles need."""

    def __init__(
        self,
        file: io.BytesIO,
        globals_: tuple[Any, ...],
        names: list[str | None],
        allowed: Allowed,
        budget: Budget,
        dill: Any,
    ) -> None:
        super().__init__(file)
        self._globals = globals_
        self._names = names
        self._allowed = allowed
        self._budget = budget
        self._dill = dill
        self._next = 0

    def find_class(self, module: str, name: str) -> Any:
        index = self._next
        self._next = index + 1
        if index >= len(self._globals) or (module, name) != self._globals[index][:2]:
            raise ForbiddenGlobal(
                "<unknown global>",
                "the load asks for a global that the reading before it did not find",
                Refused.UNKNOWN,
            )
        imported = self._names[index]
        assert imported is not None
        if decode_name(_FIND_CLASS, self, module, name) != imported:
            raise ForbiddenGlobal(imported, f"{imported} is not the name the reading found", Refused.UNKNOWN)
        # dill's own find_class.
        if (module, name) == DILL_MAIN:
            return self._dill._dill._main_module.__dict__
        if (module, name) == DILL_NONE_TYPE:
            return type(None)
        found = super().find_class("dill._dill" if module == "dill.dill" else module, name)
        roles = self._globals[index].roles
        if (
            imported in GUARDS_NEEDED
            and imported not in self._allowed.names
            and roles & (Role.CALLED | Role.INSTANCE)
        ):
            return self._guard(imported, found)
        return found

    def _guard(self, name: str, found: Any) -> Any:
        budget, allowed = self._budget, self._allowed
        if name in SHAPES:
            return _guards.constructor(name, VALUE_CONSTRUCTORS.get(name, found), budget)
        if name in GUARDED:
            return _guards.helper(name, found, allowed)
        if name in LOOKUPS:
            return _guards.lookup(name, allowed)
        if name == NAMEDTUPLE:
            return _guards.namedtuple(allowed)
        return {
            "copyreg.__newobj__": _guards.newobj,
            "copyreg.__newobj_ex__": _guards.newobj_ex,
            "copyreg._reconstructor": _guards.reconstructor,
        }[name](budget)

    def load(self) -> Any:
        obj = super().load()
        # dill's Unpickler.load: an object of a class of __main__ gets the class of that name
        # that __main__ has now, unless dill.settings["ignore"]; here only a class allowed by
        # name.
        main = self._dill._dill._main_module
        module, name = getattr(main, "__name__", "__main__"), type(obj).__name__
        if (
            type(obj).__module__ == module
            and not self._dill.settings["ignore"]
            and f"{module}.{name}" in self._allowed.names
        ):
            with contextlib.suppress(AttributeError, TypeError):  # a class defined in a file
                obj.__class__ = getattr(main, name)
        return obj
