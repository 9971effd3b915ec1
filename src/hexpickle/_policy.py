"""What restricted loading admits: the one owner of the rules that hexpickle.restricted applies and
that hexpickle.describe and the hexpickle command report."""

from __future__ import annotations

import re
from typing import Any

# The built-in types whose objects are plain values.
_VALUE_TYPES = (
    "bool",
    "bytearray",
    "bytes",
    "complex",
    "dict",
    "float",
    "frozenset",
    "int",
    "list",
    "range",
    "set",
    "slice",
    "str",
    "tuple",
)

# What hexpickle.restricted loads by default: the standard library's value types, whose loading
# runs no code beyond building the value, by the names that dill and pickle write for them at any
# protocol (dill's helpers among them, guarded by their argument: see refusal).
SAFE_GLOBALS = frozenset(
    {
        # As pickle writes them (set and frozenset at protocol 2, bytes and bytearray below 3),
        # the singletons, and object, the base that copyreg's _reconstructor builds the others on
        # below protocol 2.
        *(f"builtins.{name}" for name in (*_VALUE_TYPES, "object", "Ellipsis", "NotImplemented")),
        "types.NoneType",
        "copyreg._reconstructor",
        "copyreg.__newobj__",
        "copyreg.__newobj_ex__",
        "_codecs.encode",  # bytes below protocol 3: latin-1 text, encoded
        "datetime.date",
        "datetime.time",
        "datetime.datetime",
        "datetime.timedelta",
        "datetime.timezone",
        "decimal.Decimal",
        "fractions.Fraction",
        "collections.OrderedDict",
        "collections.deque",
        "collections.Counter",
        "collections.defaultdict",
        "uuid.UUID",
        "dill._dill._load_type",  # how dill writes built-in types
        "dill._dill._eval_repr",  # how dill writes ranges, Ellipsis and NotImplemented
    }
)

# The built-in types that dill._dill._load_type may hand out: values, not code, frames, modules,
# functions or the class of classes.
SAFE_TYPES = frozenset((*_VALUE_TYPES, "object", "NoneType", "EllipsisType", "NotImplementedType"))

# Globals of SAFE_GLOBALS admitted only for the arguments that refusal admits.
GUARDED = frozenset({"dill._dill._load_type", "dill._dill._eval_repr", "_codecs.encode"})

_RANGE = re.compile(r"range\((-?\d{1,20}), (-?\d{1,20})(?:, (-?\d{1,20}))?\)")
_SINGLETONS = {"Ellipsis": Ellipsis, "NotImplemented": NotImplemented}


def refusal(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    """Why restricted loading refuses this call of a global of GUARDED, as the text to show; None
    when it admits it (and for any other global)."""
    (first, *rest) = args or (None,)
    if name == "dill._dill._load_type":
        if len(args) == 1 and not kwargs and isinstance(first, str) and first in SAFE_TYPES:
            return None
    elif name == "dill._dill._eval_repr":
        if len(args) == 1 and not kwargs and isinstance(first, str) and parse_repr(first) is not None:
            return None
    elif name == "_codecs.encode":
        if isinstance(first, str) and rest == ["latin1"] and not kwargs:
            return None
    else:
        return None
    shown = [*map(_shown, args), *(f"{key}={_shown(value)}" for key, value in kwargs.items())]
    return f"{name}({', '.join(shown)})"


def _shown(value: object) -> str:
    """An argument of a refused call, in few characters whatever its size."""
    if isinstance(value, str | bytes):
        return repr(value[:40]) + ("..." if len(value) > 40 else "")
    if (
        value is None
        or isinstance(value, bool | float)
        or (isinstance(value, int) and value.bit_length() < 64)
    ):
        return repr(value)
    return f"<{type(value).__name__}>"


def parse_repr(text: str) -> object | None:
    """What dill._dill._eval_repr would give for the repr of a range, Ellipsis or NotImplemented,
    found without evaluating anything; None for any other text."""
    if text in _SINGLETONS:
        return _SINGLETONS[text]
    match = _RANGE.fullmatch(text)
    if match is None:
        return None
    return range(*(int(part) for part in match.groups() if part is not None))
