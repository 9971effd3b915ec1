"""What restricted loading admits: the one owner of the rules that hexpickle.restricted applies and
that hexpickle.describe and the hexpickle command report.

The world is closed. restricted.decode admits a pickle only if a dry run of it (hexpickle.describe)
read it to the end and found nothing outside these rules: every global it imports is in
SAFE_GLOBALS or allowed; dill's guarded helpers get only arguments that build values; the values
that the default set's constructors build stay within a size and a depth that the text's own
size bounds; and BUILD, item assignment and appends act only on objects that the load itself
made. verdict() gives that answer from a description, for restricted.decode, describe's `unsafe`
and `hexpickle check` alike; the real load runs only after it said yes.
"""

from __future__ import annotations

import _codecs
import builtins
import collections
import datetime
import decimal
import fractions
import pkgutil
import re
import sys
import uuid
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from hexpickle.describe import Description

# Listed among the globals where a dry run stops before the pickle does: past that point the
# unpickler may import anything.
UNKNOWN_GLOBAL = "<unknown global>"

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
        "dill._dill._getattr",  # how dill writes dict.keys, dict.values and dict.items
    }
)

# The built-in types that dill._dill._load_type may hand out: values, not code, frames, modules,
# functions or the class of classes.
SAFE_TYPES = frozenset((*_VALUE_TYPES, "object", "NoneType", "EllipsisType", "NotImplementedType"))

# Globals of SAFE_GLOBALS admitted only for the arguments that refusal admits.
GUARDED = frozenset(
    {"dill._dill._load_type", "dill._dill._eval_repr", "dill._dill._getattr", "_codecs.encode"}
)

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
    elif name == "dill._dill._getattr":
        if dict_view_method(args, kwargs) is not None:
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
    # A built-in value by its type; what the load made otherwise (a class, in a dry run a
    # stand-in) as "...".
    return (
        f"<{type(value).__name__}>"
        if type(value).__module__ == "builtins" and type(value) is not type
        else "..."
    )


def parse_repr(text: str) -> object | None:
    """What dill._dill._eval_repr would give for the repr of a range, Ellipsis or NotImplemented,
    found without evaluating anything; None for any other text."""
    if text in _SINGLETONS:
        return _SINGLETONS[text]
    match = _RANGE.fullmatch(text)
    if match is None:
        return None
    return range(*(int(part) for part in match.groups() if part is not None))


# dill writes the methods that make dict views as _getattr(dict, name, repr), which evaluates
# text from the repr to find the method; that is admitted only in exactly this form, and the
# method is then looked up, not evaluated.
_DICT_VIEWS = frozenset({"keys", "values", "items"})


def dict_view_method(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    """The dict method that this call of dill._dill._getattr hands back, if it is one of those
    that make a dict view, written as dill writes it; None for any other call."""
    if len(args) != 3 or kwargs:
        return None
    name, text = args[1], args[2]
    if isinstance(name, str) and name in _DICT_VIEWS and text == f"<method '{name}' of 'dict' objects>":
        return name
    return None


# The constructors of SAFE_GLOBALS, which the dry run calls for real (their semantics are the
# values they build) once their arguments are plain values within the limits below.
VALUE_CONSTRUCTORS: dict[str, Callable[..., Any]] = {
    **{f"builtins.{name}": getattr(builtins, name) for name in (*_VALUE_TYPES, "object")},
    "types.NoneType": type(None),
    "_codecs.encode": _codecs.encode,
    "datetime.date": datetime.date,
    "datetime.time": datetime.time,
    "datetime.datetime": datetime.datetime,
    "datetime.timedelta": datetime.timedelta,
    "datetime.timezone": datetime.timezone,
    "decimal.Decimal": decimal.Decimal,
    "fractions.Fraction": fractions.Fraction,
    "collections.OrderedDict": collections.OrderedDict,
    "collections.deque": collections.deque,
    "collections.Counter": collections.Counter,
    "collections.defaultdict": collections.defaultdict,
    "uuid.UUID": uuid.UUID,
    # dict views, made by the methods that dill._dill._getattr hands back
    **{f"builtins.dict.{name}": getattr(dict, name) for name in _DICT_VIEWS},
}
# copyreg's helpers make an object of a class by that class's __new__ (and, for _reconstructor
# on a base other than object, the base's __init__).
NEW_MAKERS = frozenset({"copyreg._reconstructor", "copyreg.__newobj__", "copyreg.__newobj_ex__"})

# Classes of the default set whose __new__ makes a new object, or hands back an existing one
# only of an immutable built-in type (a small int, the empty tuple, timezone.utc): an object
# that such a __new__ made is the load's own, and BUILD may set its state. A class joins the
# default set only if this holds for it.
_FRESH_NEW = frozenset(
    {*(f"builtins.{name}" for name in (*_VALUE_TYPES, "object")), "types.NoneType"}
    | {name for name in VALUE_CONSTRUCTORS if not name.startswith("builtins.")} - {"_codecs.encode"}
)
_FRESH_BASES = frozenset(
    obj for name, obj in VALUE_CONSTRUCTORS.items() if name in _FRESH_NEW and isinstance(obj, type)
)

# dill's builders of code: a class, function or lambda stored by value.
CODE_BUILDERS = frozenset(
    f"dill._dill._{name}" for name in ("create_function", "create_type", "create_code", "create_namedtuple")
)

# Limits of what a text may make its calls build: items of containers built from an iterable,
# sizes of bytes and bytearrays, digits and exponents of numbers, in all, at most ITEMS_PER_BYTE
# per byte of the pickle plus ITEMS_FIXED; and values nested at most MAX_DEPTH deep (pickle
# itself cannot write deeper values: it recurses once per level). Ordinary data stays far below
# both; a short text that asks for more would take the process's time, memory or stack.
ITEMS_PER_BYTE = 16
ITEMS_FIXED = 1 << 16
MAX_DEPTH = 1000
MAX_EXPONENT = 10_000


def item_budget(size: int) -> int:
    return ITEMS_PER_BYTE * size + ITEMS_FIXED


_ITERATING = frozenset(
    {f"builtins.{name}" for name in ("bytearray", "bytes", "dict", "frozenset", "list", "set", "tuple")}
    | {"collections.OrderedDict", "collections.deque", "collections.Counter", "collections.defaultdict"}
)
_SIZED = (str, bytes, bytearray, list, tuple, dict, set, frozenset, collections.deque)
_EXPONENT = re.compile(r"[eE]\s*([-+]?\d+)")
_TOO_MANY = 1 << 62


def _items(value: object) -> int | None:
    """How many items a constructor iterates over in value, known without iterating; None when
    that cannot be known (an iterator, or what a call the dry run did not make returned)."""
    if isinstance(value, _SIZED):
        return len(value)
    if isinstance(value, range):
        try:
            return len(value)
        except OverflowError:
            return _TOO_MANY
    return None


def _exponent(value: object) -> int:
    """How far a number written as value reaches from 1, in decimal digits (0 if it is not one)."""
    if isinstance(value, str):
        found = _EXPONENT.search(value)
        return abs(int(found.group(1))) if found and len(found.group(1)) < 12 else (_TOO_MANY if found else 0)
    if isinstance(value, decimal.Decimal) and value.is_finite():
        return abs(value.adjusted())
    return 0


def size_refusal(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str | None, int]:
    """Why the call of default-set constructor `name` cannot be bounded (None if it can), and the
    items it builds, which the caller charges to the text's budget."""
    items = 0
    if name in _ITERATING:
        iterables = [*args[:1], *(value for key, value in kwargs.items() if key != "maxlen")]
        if name == "collections.defaultdict":
            iterables = [*args[1:2], *kwargs.values()]
        for value in iterables:
            if isinstance(value, int) and name in ("builtins.bytes", "builtins.bytearray"):
                count: int | None = value
            else:
                count = _items(value)
            if count is None:
                return (f"{name} is given {type(value).__name__} of unknown length", 0)
            items += max(count, 0)
    if (
        name == "builtins.str"
        and args
        and not isinstance(args[0], str | bytes | bytearray | int | float | complex)
    ):
        # str of a container writes out every item it reaches, however often: not bounded by
        # the container's own size.
        return (f"{name} is given {type(args[0]).__name__}, which it would write out", 0)
    if name in ("fractions.Fraction", "builtins.int", "decimal.Decimal"):
        reach = max((_exponent(value) for value in args), default=0)
        if reach > MAX_EXPONENT:
            return (f"{name} is given a number 10**{reach} from 1", 0)
        items += reach
    return (None, items)


def memo_refusal(largest_index: int, size: int) -> str | None:
    """Why a pickle of size bytes whose PUTs name this largest memo index may not be read (None
    if it may): the C unpickler grows its memo to twice the largest index, zero-filled, so an
    index past the text's allowance takes memory that the text does not bound."""
    allowance = item_budget(size)
    if largest_index > allowance:
        return f"memo: a PUT at index {largest_index}, past the text's allowance of {allowance}"
    return None


def depth_refusal(depth: int) -> str | None:
    return f"values nested deeper than {MAX_DEPTH}" if depth > MAX_DEPTH else None


def admitted(name: str, allow: frozenset[str]) -> bool:
    """Whether restricted loading imports name: in SAFE_GLOBALS or allowed."""
    return name in SAFE_GLOBALS or name in allow


def fresh_new(name: str, allow: frozenset[str], classes: dict[str, Any]) -> bool | str:
    """Whether `name`.__new__ makes an object that is the load's own: a default-set class, or an
    allowed class whose __new__ is object's or a default-set type's. Only an allowed class is
    looked at (imported, if the caller named it rather than gave it): never a name that only the
    pickle asks for. Where it cannot be imported, why, as text."""
    if name in _FRESH_NEW:
        return True
    if name not in allow:
        return False
    cls = classes.get(name)
    if cls is None:
        try:
            cls = pkgutil.resolve_name(name)
        except Exception as error:  # whatever importing the caller's module raises
            return f"{type(error).__name__}: {error}"
    if not isinstance(cls, type) or type(cls).__call__ is not type.__call__:
        return False  # a metaclass's __call__ may hand back any object, on a call
    for klass in cls.__mro__:
        if "__new__" in vars(klass):
            return klass in _FRESH_BASES
    return False


@dataclass(frozen=True)
class Refusal:
    """One thing restricted loading refuses: `name` as ForbiddenGlobal carries it, and why."""

    name: str
    message: str


# Attribute lookups by name: admitted for the attributes of what the caller allowed (see
# lookup_admitted), as dill writes some classes' picklers (getattr(zoneinfo.ZoneInfo, "_unpickle")).
LOOKUPS = frozenset({"builtins.getattr", "dill._dill._get_attr"})


def lookup_admitted(owner: str, attribute: str, allow: frozenset[str]) -> bool:
    """Whether getattr(owner, attribute) is admitted: the attribute is allowed by name, or its
    owner is and the attribute is not a special one (__subclasses__, __globals__, ...)."""
    return f"{owner}.{attribute}" in allow or (owner in allow and not attribute.startswith("__"))


def own_name(name: str) -> bool:
    """Whether name is a global of the caller's own code (not the standard library's, nor
    dill's, nor the decoding program's __main__): one that allowing by name is meant for."""
    top = name.partition(".")[0]
    return (
        top.isidentifier()
        and "." in name
        and top not in sys.stdlib_module_names
        and top not in ("dill", "__main__")
    )


def _global_message(name: str) -> str:
    message = f"{name} is not an allowed global"
    if own_name(name):
        message += f": to load it, decode(text, allow=[{name!r}]) or hexpickle check --allow {name}"
    if name in CODE_BUILDERS:
        message += (
            ": the text holds code (a class, function or lambda stored by value, e.g. one defined in "
            "__main__ or a notebook); define it in a module and allow it by name"
        )
    return message


def verdict(
    description: Description, allow: Iterable[str] = (), classes: dict[str, Any] | None = None
) -> list[Refusal]:
    """What restricted loading with these allowed names refuses of the described pickle, first
    met first; empty when it loads it. classes maps allowed names to their objects, where the
    caller has them (the rest are imported if a rule must look at them)."""
    if (
        description.complete
        and not (description.guarded or description.too_large or description.changes)
        and SAFE_GLOBALS.issuperset(description.globals)
    ):
        return []  # plain values and the default set's: nothing that the rules below could refuse
    allow = frozenset(allow)
    refused: list[Refusal] = []
    lookups_admitted = bool(description.lookups) and all(
        lookup_admitted(owner, attribute, allow) for owner, attribute in description.lookups
    )
    for name in description.globals:
        if name in LOOKUPS and lookups_admitted:
            continue
        if name in LOOKUPS and description.lookups:
            asked = ", ".join(
                f"getattr({owner or '...'}, {attribute!r})" for owner, attribute in description.lookups
            )
            refused.append(
                Refusal(
                    name,
                    f"{_global_message(name)}: the text asks for {asked}; allowing "
                    "the class admits its attributes but special ones",
                )
            )
            continue
        if name != UNKNOWN_GLOBAL and not admitted(name, allow):
            refused.append(Refusal(name, _global_message(name)))
    for helper, call in description.guarded:
        if helper not in allow:
            refused.append(Refusal(call, f"{call} is not an allowed global"))
    for why in description.too_large:
        refused.append(Refusal(why.partition(":")[0], f"the pickle asks for too much: {why}"))
    for made, name, action in description.changes:
        fresh = made == "new" and fresh_new(name, allow, classes or {})
        if made == "value" or fresh is True:
            continue
        if isinstance(fresh, str):
            refused.append(
                Refusal(
                    name,
                    f"cannot look at {name}.__new__ here, to tell whether an object it makes "
                    f"is the load's own: {fresh} (the classes to allow must import where this runs)",
                )
            )
            continue
        if made == "global" and name in allow and action != "sets the state of":
            continue  # a container that the caller allowed by name, filled as containers are
        whose = {"global": name, "new": f"an object of {name}", "call": f"what {name} returned"}[made]
        refused.append(
            Refusal(name, f"the pickle {action} {whose}, which this load did not make, and may not")
        )
    if not description.complete:
        refused.append(
            Refusal(
                UNKNOWN_GLOBAL,
                f"past byte {description.stopped_at} the reading cannot follow: "
                f"{description.stopped_because or 'unknown'}",
            )
        )
    return refused
