"""What hexpickle.restricted's find_class hands out where the text calls a default-set
constructor, one of dill's or copyreg's helpers, or a lookup by name: a function that checks the
real arguments at the call, by hexpickle._policy's rules, and then does the work. copyreg's
helpers, the lookups and dill's helpers are done here on the checked arguments, so that the
shape checked is the shape used; a shape they were not written for is refused.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from hexpickle._policy import (
    NAMEDTUPLE,
    REACHES_TOO_FAR,
    SHAPES,
    TYPE_NAMES,
    Allowed,
    Budget,
    ForbiddenGlobal,
    Refused,
    base_reading,
    build,
    built_reach,
    call_refusal,
    class_name,
    depth_refusal,
    fix,
    guarded_items,
    hashing_refusal,
    inherited_readings,
    lookup_refusal,
    own_new,
    parse_repr,
    reads_when_called,
    refusal,
)
from hexpickle._unpickling import Dill


def _too_much(name: str, why: str) -> ForbiddenGlobal:
    return ForbiddenGlobal(name, f"the pickle asks for too much: {name}: {why}", Refused.SIZE)


def _bounded(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any], budget: Budget, called: str | None = None
) -> int:
    """Checks a call of default-set constructor `name` (or of the class `called`, which reads
    its arguments as name does) on these real arguments against the limits and charges what it
    builds; the depth the result will have."""
    shown = called or name
    why, items, kind = call_refusal(name, args, kwargs)
    if why is not None and kind is Refused.CALL:
        raise ForbiddenGlobal(shown, why, Refused.CALL)
    why = why or budget.spend(name, items)
    if why is not None:
        raise _too_much(shown, why)
    depth = budget.depth((*args, *kwargs.values())) + 1 if args or kwargs else 1
    # What the call hashes, added to what the load's other calls hashed.
    why = depth_refusal(depth) or hashing_refusal(name, args, kwargs, budget)
    if why is not None:
        raise _too_much(shown, why)
    return depth


def _weighed(name: str, value: Any, budget: Budget) -> Any:
    """value, which a call of `name` built, where hashing it walks no more than the allowance."""
    if built_reach(value, budget.reaches, budget.built) > budget.allowance:
        raise _too_much(name, REACHES_TOO_FAR)
    return value


def constructor(name: str, make: Callable[..., Any], budget: Budget) -> Callable[..., Any]:
    def guarded(*args: Any, **kwargs: Any) -> Any:
        depth = _bounded(name, args, kwargs, budget)
        value = _weighed(name, build(name, make, *args, **kwargs), budget)
        budget.built_value(value, depth)
        return value

    return guarded


def called_class(name: str, cls: type, budget: Budget) -> Callable[..., Any]:
    """An allowed class whose call runs a default-set constructor's reading of the arguments (a
    subclass of Fraction, tuple or list that leaves that method as it is): called on arguments
    within that constructor's limits, and what it built weighed as that constructor's value is."""
    readings = inherited_readings(cls)

    def guarded(*args: Any, **kwargs: Any) -> Any:
        depth = max(_bounded(reading, args, kwargs, budget, name) for reading in readings)
        value = _weighed(name, build(readings[0], cls, *args, **kwargs), budget)
        budget.built_value(value, depth)
        return value

    return guarded


def helper(name: str, function: Callable[..., Any], allowed: Allowed, budget: Budget) -> Callable[..., Any]:
    """dill's helpers that take an argument, and _codecs.encode: admitted only for the arguments
    that refusal admits, and charged what they build; what _eval_repr and _getattr would
    evaluate is parsed or looked up."""

    def guarded(*args: Any, **kwargs: Any) -> Any:
        if name == Dill.LOAD_TYPE and len(args) == 1 and not kwargs:
            full = TYPE_NAMES.get(args[0]) if isinstance(args[0], str) else None
            if full is not None and full in allowed.names:
                return function(*args)
        refused = refusal(name, args, kwargs)
        if refused is not None:
            raise ForbiddenGlobal(refused, f"{refused} is not an allowed global", Refused.CALL)
        why = budget.spend(name, guarded_items(name, args))
        if why is not None:
            raise _too_much(name, why)
        if name == Dill.EVAL_REPR:
            return parse_repr(args[0])
        if name == Dill.GETATTR:
            return vars(dict)[args[1]]
        return build(name, function, *args, **kwargs)

    return guarded


def lookup(name: str, allowed: Allowed, results_called: bool) -> Callable[..., Any]:
    """getattr(owner, attribute) and dill's _get_attr(owner, attribute), done here only where
    lookup_refusal admits it: never dill's fallback to builtins, never a default. Where the
    text calls what lookups hand out, a class whose call reads what it is given is refused: its
    guard is handed out only where the text names it."""

    def guarded(*args: Any, **kwargs: Any) -> Any:
        if len(args) != 2 or kwargs:
            raise ForbiddenGlobal(name, f"{name} is called in a shape the loader does not take", Refused.CALL)
        owner, attribute = args
        refused = lookup_refusal(owner, attribute, allowed)
        if refused is not None:
            raise ForbiddenGlobal(refused.name, refused.message, refused.kind)
        found = getattr(owner, attribute)
        if results_called and reads_when_called(found):
            shown = class_name(found)
            raise ForbiddenGlobal(
                shown or name,
                f"the pickle calls {shown}, reached by {name}, whose call reads what it is given: "
                "the loader checks such a call only where the text names the class",
                Refused.CALL,
            )
        return found

    return guarded


def _new(cls: object, args: tuple[Any, ...], kwargs: dict[str, Any], budget: Budget, via: str) -> Any:
    if not isinstance(cls, type):
        raise ForbiddenGlobal(via, f"{via} is given {type(cls).__name__} where a class goes", Refused.CALL)
    reading = base_reading(own_new(cls))
    if reading is not None and reading in SHAPES:
        _bounded(reading, args, kwargs, budget)
    return _weighed(via, build(reading or "", cls.__new__, cls, *args, **kwargs), budget)


def newobj(budget: Budget) -> Callable[..., Any]:
    def __newobj__(cls: object, *args: Any, **kwargs: Any) -> Any:
        if kwargs:
            raise ForbiddenGlobal(
                "copyreg.__newobj__", "copyreg.__newobj__ is called in a shape the loader does not take"
            )
        return _new(cls, args, {}, budget, "copyreg.__newobj__")

    return __newobj__


def newobj_ex(budget: Budget) -> Callable[..., Any]:
    def __newobj_ex__(*given: Any, **keywords: Any) -> Any:
        if len(given) != 3 or keywords or type(given[1]) is not tuple or type(given[2]) is not dict:
            raise ForbiddenGlobal(
                "copyreg.__newobj_ex__",
                "copyreg.__newobj_ex__ is called in a shape the loader does not take: (class, tuple, dict)",
                Refused.CALL,
            )
        cls, args, kwargs = given
        return _new(cls, args, kwargs, budget, "copyreg.__newobj_ex__")

    return __newobj_ex__


def reconstructor(budget: Budget, allowed: Allowed) -> Callable[..., Any]:
    """copyreg._reconstructor(cls, base, state), for a base that is object or the value type
    that cls's objects are set up by (cls's __init__ is the base's, and so is its __new__ unless
    the caller allowed cls, as pickle writes an allowed named tuple below protocol 2): any other
    base would build an object that its own class never set up."""

    def _reconstructor(*given: Any, **keywords: Any) -> Any:
        if len(given) != 3 or keywords:
            raise ForbiddenGlobal(
                "copyreg._reconstructor",
                "copyreg._reconstructor is called in a shape the loader does not take",
                Refused.CALL,
            )
        cls, base, state = given
        if not isinstance(cls, type) or not isinstance(base, type):
            raise ForbiddenGlobal(
                "copyreg._reconstructor", "copyreg._reconstructor is given no class", Refused.CALL
            )
        if base is object:
            return object.__new__(cls)
        reading = base_reading(base)
        name = class_name(cls) or ""
        made_by_base = own_new(cls) is base or (
            base in cls.__mro__ and name in allowed.names and allowed.resolve(name) is cls
        )
        if reading not in SHAPES or not made_by_base or cls.__init__ is not base.__init__:  # type: ignore[misc]
            raise ForbiddenGlobal(
                "copyreg._reconstructor",
                f"copyreg._reconstructor would build {cls.__qualname__} on {base.__qualname__}, "
                "which does not make or set up its objects",
                Refused.CALL,
            )
        _bounded(reading, (state,), {}, budget)
        obj = _weighed("copyreg._reconstructor", build(reading, base.__new__, cls, state), budget)
        if base.__init__ is not object.__init__:  # type: ignore[misc]
            base.__init__(obj, state)  # type: ignore[misc]
        return obj

    return _reconstructor


_MOST_FIELDS = 1000


def namedtuple(allowed: Allowed) -> Callable[..., Any]:
    """dill's _create_namedtuple(name, fields, module[, defaults]) where module.name is an allowed
    named tuple class with those fields: that class, looked up; nothing is built from the text."""

    def _create_namedtuple(*given: Any, **keywords: Any) -> Any:
        if not 3 <= len(given) <= 4 or keywords or not all(isinstance(part, str) for part in given[::2][:2]):
            raise ForbiddenGlobal(NAMEDTUPLE, f"{NAMEDTUPLE} is called in a shape the loader does not take")
        name, fields, module = given[:3]
        if (
            type(fields) not in (list, tuple)
            or len(fields) > _MOST_FIELDS
            or not all(type(f) is str for f in fields)
        ):
            raise ForbiddenGlobal(
                NAMEDTUPLE, f"{NAMEDTUPLE} is given fields that are not a few names", Refused.CALL
            )
        full = f"{module}.{name}"
        if full not in allowed.names:
            message = f"{full} is not an allowed global: the text asks for the named tuple class {full}"
            raise ForbiddenGlobal(full, f"{message}: {fix(full)}" if fix(full) else message)
        cls = allowed.resolve(full)
        if not (
            isinstance(cls, type)
            and issubclass(cls, tuple)
            and getattr(cls, "_fields", None) == tuple(fields)
        ):
            raise ForbiddenGlobal(
                full,
                f"{full} is not a named tuple class with the {len(fields)} fields the text gives",
                Refused.CALL,
            )
        return cls

    return _create_namedtuple
