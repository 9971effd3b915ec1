"""What the dry run looks for in the values that the pickle builds: the stand-ins within them, how
deep they nest, and which of them nothing can change while the reading lasts."""

from __future__ import annotations

import collections
import datetime
import decimal
import fractions
import itertools
import types
import uuid
from collections.abc import Callable
from typing import Any

from hexpickle._policy import MAX_DEPTH
from hexpickle.describe._report import Report
from hexpickle.describe._standins import _State, _state

_CONTAINERS = (list, tuple, dict, set, frozenset, collections.deque)
# What the values that the load builds hold besides a container's items: what BUILD, through
# __setstate__ or setattr, may set after they were built.
_HELD: dict[type, Callable[[Any], list[Any]]] = {
    slice: lambda value: [value.start, value.stop, value.step],
    fractions.Fraction: lambda value: [getattr(value, name, None) for name in ("_numerator", "_denominator")],
    uuid.UUID: lambda value: [getattr(value, name, None) for name in ("int", "is_safe")],
    collections.defaultdict: lambda value: [value.default_factory],
    **dict.fromkeys((type({}.keys()), type({}.values()), type({}.items())), list),
}
# Values that nothing changes and that hold nothing; and values that nothing changes, which hold
# what they were built from.
_FIXED = frozenset(
    {str, bytes, int, float, complex, bool, types.NoneType, range, object}
    | {datetime.date, datetime.datetime, datetime.time, datetime.timedelta, datetime.timezone}
    | {decimal.Decimal}
)
_FIXED_HOLDERS = frozenset({tuple, frozenset, slice})


def insides(value: object) -> list[Any] | None:
    """What look_through looks through in value: a container's items, with the attributes of
    an OrderedDict or Counter and a defaultdict's factory; the slots and state of the values that
    hold others; None for a value that holds nothing."""
    if isinstance(value, dict):
        items = list(itertools.chain.from_iterable(value.items()))
        attributes = getattr(value, "__dict__", None)
        if attributes:
            items += attributes.values()
        held = _HELD.get(type(value))
        return items + held(value) if held is not None else items
    if isinstance(value, _CONTAINERS):
        return list(value)
    held = _HELD.get(type(value))
    return held(value) if held is not None else None


# Values that hold nothing that look_through looks for (bool and NoneType nest no deeper).
LEAVES = frozenset({str, bytes, int, float, bool, types.NoneType})


def leaves_only(values: tuple[Any, ...]) -> bool:
    """Whether values hold nothing that look_through looks for: the usual arguments."""
    if len(values) == 1:  # the most usual: one test of one type
        return type(values[0]) in LEAVES
    return LEAVES.issuperset(map(type, values))


def look_through(
    report: Report, values: tuple[Any, ...], leaves: list[object] | None = None
) -> tuple[list[_State], int]:
    """The stand-ins within values (in containers too), and how deep the values nest:
    containers are looked through once, values that a modelled call built are known. The
    bytes and strings among them go to leaves."""
    if leaves_only(values):  # the usual arguments: no walk
        if leaves is not None and values:
            leaves.extend(value for value in values if type(value) in (str, bytes) and len(value) > 1)
        return [], 1 if values else 0
    found: list[_State] = []
    deepest = 0
    todo = [(value, 1) for value in values]
    seen: set[int] = set()
    while todo:
        value, level = todo.pop()
        state = _state(value)
        if state is not None:
            found.append(state)
            continue
        known = report.depths.get(id(value))
        if known is not None:
            deepest = max(deepest, level - 1 + known)
            continue
        deepest = max(deepest, level)
        if leaves is not None and isinstance(value, str | bytes | bytearray) and len(value) > 1:
            leaves.append(value)
        if type(value) in LEAVES:
            continue  # holds nothing
        if id(value) not in seen and level <= MAX_DEPTH:
            items = insides(value)
            if items is not None:
                seen.add(id(value))
                report.spend("items", len(items))
                todo.extend((item, level + 1) for item in items)
    return found, deepest


def fixed(report: Report, value: object) -> bool:
    """Whether value holds, for as long as the reading lasts, only what it holds now: a
    value that nothing can change, holding only such values. What the pickle may fill (a
    list, a deque, a Fraction's slots, a UUID's state) look_through looks through again."""
    kind = type(value)
    if kind in _FIXED:
        return True
    if kind not in _FIXED_HOLDERS:
        return False
    held = (value.start, value.stop, value.step) if isinstance(value, slice) else value
    assert isinstance(held, tuple | frozenset)
    depths = report.depths
    return all(type(item) in _FIXED or id(item) in depths for item in held)
