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
import decimal
import functools
import io
import pickle
import types
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple, Protocol, cast

from hexpickle import _guards
from hexpickle._plan import Plan, Role, Shape, Stop, plan, shape
from hexpickle._policy import (
    DECIMAL,
    GUARDED,
    GUARDS_NEEDED,
    LOOKUPS,
    MAX_DEPTH,
    NAMEDTUPLE,
    SAFE_GLOBALS,
    SHAPES,
    UNKNOWN_GLOBAL,
    VALUE_CONSTRUCTORS,
    Allowed,
    Budget,
    ForbiddenGlobal,
    Refusal,
    Refused,
    admit,
    calls_a_lookups_result,
    guarded_call,
    item_budget,
    memo_refusal,
    states_refusal,
)
from hexpickle._unpickling import (
    DILL_MAIN,
    DILL_NONE_TYPE,
    decode_name,
    dill_module,
    may_rename,
    name_in_load,
)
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
    """The names and objects that allow holds (see decode); the same for the same items, so that
    what was admitted for them is remembered."""
    if type(allow) is not list and type(allow) is not tuple:  # what callers mostly give
        if isinstance(allow, str):
            raise TypeError("allow takes an iterable of names, classes and functions, not a str")
        if isinstance(allow, _ONE_OBJECT):
            shown = getattr(allow, "__qualname__", "...")
            raise TypeError(f"allow takes a list of classes, functions and names: allow=[{shown}]")
    items = tuple(allow)
    if not items:
        return _NOTHING
    try:
        return _ALLOWED[items]
    except TypeError:  # an item that is no key (a list, say): not remembered
        return _allowed(items)
    except KeyError:
        pass
    if len(_ALLOWED) >= _REMEMBERED:
        _ALLOWED.clear()
    found = _ALLOWED[items] = _allowed(items)
    return found


def _allowed(items: tuple[str | Any, ...]) -> Allowed:
    objects: dict[str, Any] = {}
    names: set[str] = set()
    for item in items:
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


# What allow may not be: one class or function rather than a collection of them.
_ONE_OBJECT = (type, types.FunctionType, types.BuiltinFunctionType, types.MethodType)

# What was allowed and admitted, remembered: the same text, in shape, with the same allow-list
# is judged once. At most this many of each are kept.
_REMEMBERED = 1024
_NOTHING = Allowed(frozenset())
# A shape holds the bytes of the literals it describes: past this length (a large text, whose
# judgement costs little beside its load) it is not kept.
_LONGEST_REMEMBERED = 4096
_ALLOWED: dict[tuple[Any, ...], Allowed] = {}
_ADMITTED: dict[tuple[bytes, Allowed], _Admission] = {}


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
_STOPS: dict[int, str] = {
    Stop.PERSISTENT_ID: "A load persistent id instruction was encountered, but no persistent_load "
    "function was specified.",
    Stop.BUFFER: "pickle stream refers to out-of-band data but no *buffers* argument was given",
    Stop.TRUNCATED: "pickle data was truncated",
}


def pass_over(data: bytes) -> Shape | None:
    """The pass over the opcodes of the pickle bytes data that restricted.decode judges them by;
    None where the text is too large to read here."""
    try:
        return _shape_of(data)
    except pickle.UnpicklingError:
        return None


def refusal_before_loading(
    data: bytes, allow: _Collection | Iterator[str | Any] = (), found: Shape | None = None
) -> ForbiddenGlobal | None:
    """What restricted.decode refuses of the pickle bytes data before it loads anything (the
    opcodes' reading, judged), or None: what a dry run that loads nothing can tell of it. found
    is pass_over(data), where the caller has it."""
    try:
        _admitted(data, _shape_of(data) if found is None else found, allowed(allow))
    except ForbiddenGlobal as refused:
        return refused
    except pickle.UnpicklingError:
        return None
    return None


def state_refusal_before_loading(data: bytes, found: Shape | None = None) -> ForbiddenGlobal | None:
    """What restricted.decode refuses of the states that BUILD gives objects of the default set
    in the pickle bytes data (policy.states_refusal), whatever else it refuses first; None if
    none. found is pass_over(data), where the caller has it: a text whose pass found nothing to
    judge gives no state."""
    if found is not None and not found.shape:
        return None
    try:
        found_plan = _plan_of(data)
    except pickle.UnpicklingError:
        return None
    names = [_static_name(module, name, protocol) for module, name, _, protocol in found_plan.globals]
    refused = states_refusal(found_plan, names)
    return None if refused is None else ForbiddenGlobal(refused.name, refused.message, refused.kind)


def imported_names(data: bytes) -> list[str]:
    """The names of the globals that the pickle bytes data asks for, as the load imports them,
    where the text spells them."""
    try:
        occurrences = _plan_of(data).globals
    except pickle.UnpicklingError:  # too large to read here: no names to tell
        return []
    return [
        name
        for occurrence in occurrences
        if (name := _static_name(occurrence[0], occurrence[1], occurrence[3])) is not None
    ]


class _Occurrence(NamedTuple):
    """A global that the load will ask find_class for, as the policy admitted it."""

    module: str | None  # as the text spells it
    name: str | None
    imported: str | None  # the name the load imports, by dill's rules and the unpickler's renames
    renamed: bool  # find_class imports another name than the spelled one, or none
    guard: str | None  # the guard handed out in its place (the global's name), or None
    # An allowed class that the judgement looked at: what makes its objects (its __new__ and
    # __init__, and its metaclass's __call__), which must still be what makes those of the class
    # find_class imports.
    makers: tuple[Any, Any, Any] | None


class _Admission(NamedTuple):
    """What the policy made of a plan: its globals, in the order the load asks for them; or
    the refusal."""

    occurrences: tuple[_Occurrence, ...]
    refusal: Refusal | None
    # The text calls what a lookup hands out: the lookups hand out no class whose call reads
    # what it is given.
    lookups_called: bool = False
    # The load makes Decimals, whose making and comparing (a dict's keys, in SETITEMS) signal in
    # the thread's decimal context: it runs in a copy of that context, which it leaves as it was.
    decimals: bool = False
    # What the judgement charged to the load's hashing (NEWOBJ of frozenset, which no guard sees),
    # where the guards' calls are charged too.
    hashed: int = 0


def _admitted(data: bytes, found: Shape, allowed: Allowed) -> _Admission:
    """What the policy admits of the pickle whose pass found this shape; else the refusal,
    raised. Texts of one shape are admitted once for an allow-list, unless the judgement
    weighed their sizes or the shape is long."""
    if found.stop:
        if found.stop in _STOPS:
            raise pickle.UnpicklingError(_STOPS[found.stop])
        if found.stop == Stop.MEMO:  # the memo's limit weighs the text's size
            why = memo_refusal(found.largest_memo, len(data))
            raise ForbiddenGlobal("memo", f"the pickle asks for too much: {why}", Refused.SIZE)
    if not found.shape:
        return _NOTHING_ADMITTED  # nothing but values of the text's own
    key = (found.shape, allowed)
    admission = _ADMITTED.get(key)
    if admission is None:
        admission, weighed = _judged(data, allowed)
        # A refusal is not remembered: what it read may come to hold (a module that did not
        # import), and refused texts are not the ones read over and over.
        if not weighed and admission.refusal is None and len(found.shape) <= _LONGEST_REMEMBERED:
            if len(_ADMITTED) >= _REMEMBERED:
                _ADMITTED.clear()
            _ADMITTED[key] = admission
    if admission.refusal is not None:
        refusal = admission.refusal
        raise ForbiddenGlobal(refusal.name, refusal.message, refusal.kind)
    return admission


def _judged(data: bytes, allowed: Allowed) -> tuple[_Admission, bool]:
    """The policy's judgement of the pickle's plan, and whether it weighed the text's size."""
    found = _plan_of(data)
    names = [_static_name(module, name, protocol) for module, name, _, protocol in found.globals]
    budget = Budget(len(data))
    refusal = admit(found, names, allowed, budget)
    # Each allowed name of an admitted text is looked at (the load imports them all): whether it
    # makes Decimals, and, below, what makes its objects.
    makes_decimals = [
        _makes_decimals(name, allowed) for name in names if name is not None and refusal is None
    ]
    occurrences = tuple(
        _Occurrence(
            module,
            name,
            imported,
            module is not None and name is not None and may_rename(module, name),
            _guard_of(imported, roles, allowed),
            _makers(allowed.looked_at(imported)) if imported in allowed.names else None,
        )
        for (module, name, roles, _), imported in zip(found.globals, names, strict=True)
    )
    hashed = budget.allowance - budget.hashing_left
    weighed = (
        budget.items_left != item_budget(len(data))
        or hashed != 0
        or (refusal is not None and refusal.kind is Refused.SIZE)
    )
    lookups_called = calls_a_lookups_result(found, names)
    admission = _Admission(
        occurrences, refusal, lookups_called=lookups_called, decimals=any(makes_decimals), hashed=hashed
    )
    return (admission, weighed)


def _makes_decimals(name: str, allowed: Allowed) -> bool:
    """Whether the global of this name makes Decimals: decimal.Decimal, or an allowed subclass of
    it (also one that the text only hands to copyreg's helpers, which make its objects during
    the load: the load imports it, so the admitted text's judgement may)."""
    if name == DECIMAL:
        return True
    if name not in allowed.names:
        return False
    try:
        cls = allowed.resolve(name)
    except Exception:  # whatever importing the caller's module raises: so will the load
        return False
    return isinstance(cls, type) and issubclass(cls, decimal.Decimal)


def _makers(cls: object) -> tuple[Any, Any, Any] | None:
    """What makes the objects of cls, where it is a class: its __new__ and __init__, and its
    metaclass's __call__."""
    return (cls.__new__, cls.__init__, type(cls).__call__) if isinstance(cls, type) else None  # type: ignore[misc]


def _guard_of(name: str | None, roles: int, allowed: Allowed) -> str | None:
    """The guard that find_class hands out for an occurrence: where the text calls a class whose
    call guarded_call checks, or puts one of the default set's helpers anywhere (a helper the
    caller allows by name is theirs to trust whole)."""
    if name is None:
        return None
    # A class only where the text calls it, as NEWOBJ and isinstance need the class itself
    # (admit refuses a class the text both calls and uses otherwise).
    if roles & (Role.CALLED | Role.INSTANCE) and guarded_call(name, allowed):
        return name
    if name in GUARDS_NEEDED and name not in SHAPES and name not in allowed.names:
        return name
    return None


_NOTHING_ADMITTED = _Admission((), None)


# The pass's own records, for a text past this process's memory.
_TOO_LARGE_HERE = "MemoryError: the text is too large to read here"


def _plan_of(data: bytes) -> Plan:
    try:
        return plan(data, item_budget(len(data)), MAX_DEPTH)
    except MemoryError:
        raise pickle.UnpicklingError(_TOO_LARGE_HERE) from None


def _shape_of(data: bytes) -> Shape:
    try:
        return shape(data, item_budget(len(data)), MAX_DEPTH)
    except MemoryError:
        raise pickle.UnpicklingError(_TOO_LARGE_HERE) from None


def _load(data: bytes, allowed: Allowed, dill: Any) -> Any:
    found = _shape_of(data)
    try:
        return _loaded(data, found, _admitted(data, found, allowed), allowed, dill)
    except _Changed as changed:
        remembered = _ADMITTED.pop((found.shape, allowed), None)
        if remembered is None:  # it changed while this very judgement's load ran
            raise changed.refusal() from None
    # A remembered judgement read an allowed class that has changed since: judged again, as the
    # process now is.
    allowed.forget_imported()
    try:
        return _loaded(data, found, _admitted(data, found, allowed), allowed, dill)
    except _Changed as changed:
        raise changed.refusal() from None


def _loaded(data: bytes, found: Shape, admission: _Admission, allowed: Allowed, dill: Any) -> Any:
    occurrences = admission.occurrences
    try:
        # A load that makes Decimals runs in a copy of the caller's decimal context; the others
        # in the caller's, with no context manager at all (a with statement costs a small load
        # some tenths of a microsecond).
        if admission.decimals:
            with decimal.localcontext():
                loaded = _Restricted.of(data, admission, allowed, dill).load()
            return _main_class_kept(loaded, allowed, dill)
        if occurrences:
            return _main_class_kept(_Restricted.of(data, admission, allowed, dill).load(), allowed, dill)
        # Nothing is imported or called: the C unpickler alone reads it as dill's would. From
        # bytes it reads the same as from a stream unless a read dropped the rest of a frame.
        if found.dropped:
            return pickle.Unpickler(io.BytesIO(data)).load()
        return pickle.loads(data)
    except (pickle.UnpicklingError, _Changed):
        raise
    except Exception as error:  # what building a value raised, or a guard's own failure
        raise pickle.UnpicklingError(f"{type(error).__name__}: {error}") from error


class _Changed(Exception):
    """What makes an allowed class's objects is not what the judgement read: the class that
    find_class imports is another, or its __new__ has changed since."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.name = name

    def refusal(self) -> ForbiddenGlobal:
        return ForbiddenGlobal(self.name, f"{self.name} is not the class the reading judged", Refused.UNKNOWN)


def _main_class_kept(obj: Any, allowed: Allowed, dill: Any) -> Any:
    """dill's Unpickler.load: an object of a class of __main__ gets the class of that name that
    __main__ has now, unless dill.settings["ignore"]; here only a class allowed by name."""
    main = dill._dill._main_module
    module = getattr(main, "__name__", "__main__")
    if type(obj).__module__ == module and not dill.settings["ignore"]:
        name = type(obj).__name__
        if f"{module}.{name}" in allowed.names:
            with contextlib.suppress(AttributeError, TypeError):  # a class defined in a file
                obj.__class__ = getattr(main, name)
    return obj


# The C unpickler's own find_class, unbound: the load's imports, and name_in_load's question.
_FIND_CLASS = cast(types.MethodDescriptorType, pickle.Unpickler.find_class)


def _static_name(module: str | None, name: str | None, protocol: int) -> str | None:
    """The name the load will import for (module, name) at that protocol, by dill's rules and
    the unpickler's renames; None where the text computes it."""
    if module is None or name is None:
        return None
    return decode_name(module, name, protocol)


class _Restricted(pickle.Unpickler):
    """The C unpickler with dill's find_class rules, handing out, for each global the load asks
    for, what the policy admitted of it."""

    # Slots, not a Python __init__: a subclass's own __init__ doubles what making one costs.
    __slots__ = (
        "_allowed",
        "_budget",
        "_dill",
        "_hashed",
        "_lookups_called",
        "_next",
        "_occurrences",
        "_size",
    )
    _occurrences: tuple[_Occurrence, ...]
    _allowed: Allowed
    _size: int
    _dill: Any
    _next: int  # the index of the occurrence find_class was last asked for
    _budget: Budget | None  # made at the first guard
    _lookups_called: bool  # the text calls what a lookup hands out
    _hashed: int  # what the judgement charged to the load's hashing

    @classmethod
    def of(cls, data: bytes, admission: _Admission, allowed: Allowed, dill: Any) -> _Restricted:
        unpickler = cls(io.BytesIO(data))
        unpickler._occurrences, unpickler._allowed, unpickler._size = (
            admission.occurrences,
            allowed,
            len(data),
        )
        unpickler._dill, unpickler._next, unpickler._budget = dill, -1, None
        unpickler._lookups_called, unpickler._hashed = admission.lookups_called, admission.hashed
        return unpickler

    def find_class(self, module: str, name: str) -> Any:
        index = self._next = self._next + 1
        if index >= len(self._occurrences):
            raise ForbiddenGlobal(
                UNKNOWN_GLOBAL,
                "the load asks for a global that the reading before it did not find",
                Refused.UNKNOWN,
            )
        occurrence = self._occurrences[index]
        if module != occurrence.module or name != occurrence.name:
            raise ForbiddenGlobal(
                f"{module}.{name}", f"{module}.{name} is not the global the reading found", Refused.UNKNOWN
            )
        if occurrence.renamed:
            # The name the unpickler imports, at the protocol it has reached, is the one judged.
            imported = name_in_load(_FIND_CLASS, self, module, name)
            if imported != occurrence.imported:
                raise ForbiddenGlobal(
                    imported, f"{imported} is not the name the reading found", Refused.UNKNOWN
                )
            # dill's own find_class.
            if (module, name) == DILL_MAIN:
                return self._dill._dill._main_module.__dict__
            if (module, name) == DILL_NONE_TYPE:
                return type(None)
            module = dill_module(module)
        found = _FIND_CLASS(self, module, name)
        if occurrence.makers is not None and _makers(found) != occurrence.makers:
            raise _Changed(occurrence.imported or name)
        return found if occurrence.guard is None else self._guard(occurrence.guard, found)

    def _guard(self, name: str, found: Any) -> Any:
        budget = self._budget
        if budget is None:
            budget = self._budget = Budget(self._size)
            budget.hashing_left -= self._hashed
        allowed = self._allowed
        if name in SHAPES:
            return _guards.constructor(name, VALUE_CONSTRUCTORS.get(name, found), budget)
        if name in allowed.names:
            return _guards.called_class(name, found, budget)
        if name in GUARDED:
            return _guards.helper(name, found, allowed, budget)
        if name in LOOKUPS:
            return _guards.lookup(name, allowed, self._lookups_called)
        if name == NAMEDTUPLE:
            return _guards.namedtuple(allowed)
        if name == "copyreg._reconstructor":
            return _guards.reconstructor(budget, allowed)
        return {"copyreg.__newobj__": _guards.newobj, "copyreg.__newobj_ex__": _guards.newobj_ex}[name](
            budget
        )
