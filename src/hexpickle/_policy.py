"""What restricted loading admits: the one owner of the rules that hexpickle.restricted applies and
that hexpickle.describe and the hexpickle command report.

The world is closed. Before anything is imported, admit() judges the plan of a pickle (its
opcodes read by hexpickle._plan): every global it asks for is in SAFE_GLOBALS or allowed, in a
role the loader can serve; BUILD, item assignment and appends act only on objects that the load
itself makes by these rules; NEWOBJ's arguments are bounded where the class's __new__ takes them.
Then, during the load, each call of a constructor or helper of the default set and each lookup
by name is decided at the call, on its real arguments (hexpickle._guards), by the limits and
the lookup rule below. The policy is data and rules: it imports nothing of the loader or of
describe.
"""

from __future__ import annotations

import _codecs
import builtins
import codecs
import collections
import datetime
import decimal
import enum
import fractions
import functools
import itertools
import pickle
import pkgutil
import re
import sys
import uuid
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any, Protocol, cast

from hexpickle._plan import Made, Plan, Role, Stop
from hexpickle._plan import Shape as PassShape
from hexpickle._unpickling import Dill
from hexpickle.text._unhex import weigh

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
        Dill.LOAD_TYPE,  # how dill writes built-in types
        Dill.EVAL_REPR,  # how dill writes ranges, Ellipsis and NotImplemented
        Dill.GETATTR,  # how dill writes dict.keys, dict.values and dict.items
    }
)

# The built-in types that dill._dill._load_type may hand out: values, not code, frames, modules,
# functions or the class of classes.
SAFE_TYPES = frozenset((*_VALUE_TYPES, "object", "NoneType", "EllipsisType", "NotImplementedType"))

# Globals of SAFE_GLOBALS admitted only for the arguments that refusal admits.
GUARDED = frozenset({Dill.LOAD_TYPE, Dill.EVAL_REPR, Dill.GETATTR, "_codecs.encode"})

# A range's repr as Python writes it, each number as eval reads it (ASCII digits, no leading zero,
# a step other than 0): what eval gives for other texts may differ from what int() makes of them
# ("01" and Arabic-Indic digits are eval's SyntaxError, a step of 0 its ValueError).
_RANGE_NUMBER = r"(-?(?:0|[1-9][0-9]{0,19}))"
_RANGE = re.compile(rf"range\({_RANGE_NUMBER}, {_RANGE_NUMBER}(?:, (-?[1-9][0-9]{{0,19}}))?\)")
_SINGLETONS = {"Ellipsis": Ellipsis, "NotImplemented": NotImplemented}


def refusal(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    """Why restricted loading refuses this call of a global of GUARDED, as the text to show; None
    when it admits it (and for any other global)."""
    (first, *rest) = args or (None,)
    if name == Dill.LOAD_TYPE:
        if len(args) == 1 and not kwargs and isinstance(first, str) and first in SAFE_TYPES:
            return None
    elif name == Dill.EVAL_REPR:
        if len(args) == 1 and not kwargs and isinstance(first, str) and parse_repr(first) is not None:
            return None
    elif name == Dill.GETATTR:
        if dict_view_method(args, kwargs) is not None:
            return None
    elif name == "_codecs.encode":
        if isinstance(first, str) and rest == ["latin1"] and not kwargs:
            return None
    else:
        return None
    shown = [*map(_shown, args), *(f"{key}={_shown(value)}" for key, value in kwargs.items())]
    return f"{name}({', '.join(shown)})"


def guarded_items(name: str, args: tuple[Any, ...]) -> int:
    """What a call of a global of GUARDED that refusal admits builds, charged to the text's
    allowance of items as a constructor's call is: _codecs.encode a bytes as long as its
    string, at each call (a long string of the text, memoized and encoded again and again,
    would otherwise cost memory and time that the text does not bound); the others hand out a
    type, a range or a method."""
    if name == "_codecs.encode" and args and type(args[0]) is str:
        return len(args[0])
    return 0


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


# Decimals signal in the thread's decimal context, where they are made and where they are
# compared: a load that makes them runs in a copy of it (build, and restricted's load, and
# describe's reading from its first Decimal on).
DECIMAL = "decimal.Decimal"


def build(name: str, make: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
    """make(*args, **kwargs): a value built by default-set constructor or helper `name` (or by
    its __new__), so that nothing outside the load changes: decimal.Decimal signals a malformed
    string in the thread's decimal context, whose flag stays set even where it raises, so it is
    built in a copy of that context (the same traps: it raises, or gives NaN, as it would in the
    caller's); and _codecs.encode looks its codec up by name in the process's registry of
    codecs, whose first lookup of latin1 imports encodings.latin_1 and keeps it, so the one form
    that refusal admits, (str, "latin1"), is made by str.encode, whose shortcut for latin-1 gives
    the same bytes and the same errors."""
    if name == DECIMAL:
        with decimal.localcontext():
            return make(*args, **kwargs)
    if name == "_codecs.encode" and make is _codecs.encode:
        text, _ = args
        return text.encode("latin-1")
    return make(*args, **kwargs)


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


_SIZED = (str, bytes, bytearray, list, tuple, dict, set, frozenset, collections.deque)
_EXPONENT = re.compile(r"[eE]\s*([-+]?\d[\d_]*)")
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
    """How far a number written as value reaches from 1, in decimal digits (0 if it is not one).
    int reads bytes and bytearray as it reads str."""
    if isinstance(value, bytes | bytearray):
        value = bytes(value).decode("latin-1")
    if isinstance(value, str):
        found = _EXPONENT.search(value)
        if found is None:
            return len(value)  # the digits themselves (a decimal point's too: "1." and zeros)
        digits = found.group(1).replace("_", "")
        return abs(int(digits)) + len(value) if len(digits) < 12 else _TOO_MANY
    if isinstance(value, int):
        return value.bit_length() * 3 // 10  # its decimal digits, which Decimal and Fraction work in
    if isinstance(value, decimal.Decimal) and value.is_finite():
        return abs(value.adjusted())
    if type(value) in (tuple, list):
        # Decimal's (sign, digits, exponent): it reads every digit, however near 1 they put it
        # (Decimal((0, (1,) * n, 1 - n)) is adjusted to 0), as a text of as many characters.
        return _digit_tuple_reach(cast(list[object], value))
    if isinstance(value, fractions.Fraction):
        # Fraction(a, b) of Fractions multiplies their numerators and denominators out.
        return _exponent(value.numerator) + _exponent(value.denominator)
    return 0


def _digit_tuple_reach(value: list[object] | tuple[object, ...]) -> int:
    """How far Decimal of a (sign, digits, exponent) tuple or list reaches: its digits, each
    read, and how far its adjusted exponent is from 1 (as for the Decimal once made); 0 for what
    Decimal refuses to read."""
    if len(value) != 3:
        return 0
    digits, exponent = value[1], value[2]
    count = len(digits) if type(digits) in (tuple, list) else 0  # type: ignore[arg-type]
    if not isinstance(exponent, int):
        return count  # infinity or a NaN ("F", "n", "N"): its digits alone
    if exponent.bit_length() >= 64:
        return _TOO_MANY
    return count + abs(exponent + max(count, 1) - 1)


def memo_refusal(largest_index: int, size: int) -> str | None:
    """Why a pickle of size bytes whose PUTs name this largest memo index may not be read (None
    if it may): the C unpickler grows its memo to twice the largest index, zero-filled, so an
    index past the text's allowance takes memory that the text does not bound."""
    allowance = item_budget(size)
    if largest_index > allowance:
        return f"memo: a PUT at index {largest_index}, past the text's allowance of {allowance}"
    return None


# Hashing a tuple walks every reference in it, over and over where they repeat: a text of some
# bytes that nests references to references reaches 2**n objects. The pass over the opcodes
# counts what each tuple, each call's arguments and each object's state reach, against the
# text's allowance, and the guards what a call built.
REACHES_TOO_FAR = (
    "a tuple, what a call is given, an object with the state it is given, or all the set items and "
    "keys the load hashes, reach more objects than the text's allowance, each reference counted"
)


def built_reach(value: object, reaches: dict[int, int], kept: list[object]) -> int:
    """What hashing value, or comparing it with an equal one, walks, each reference counted: a
    tuple's or frozenset's items, and a slice's start, stop and step, over and over where they
    repeat; anything else is one. For
    what a call built, which the pass over the opcodes weighs by what the call was given. Those
    met are remembered by id in reaches, and kept alive in kept, so that each is walked once and
    no id is reused while the load lasts."""
    if _own_items(value) is None:
        return 1
    todo = [value]
    while todo:
        current = todo[-1]
        if id(current) in reaches:
            todo.pop()
            continue
        items = list(cast(Iterator[object], _own_items(current)))
        unknown = [item for item in items if _own_items(item) is not None and id(item) not in reaches]
        if unknown:
            todo.extend(unknown)
            continue
        reaches[id(current)] = 1 + sum(
            reaches[id(item)] if _own_items(item) is not None else 1 for item in items
        )
        kept.append(current)
        todo.pop()
    return reaches[id(value)]


class Hashing(Protocol):
    """What weighs one load's hashing: how much of the allowance its calls may still hash, and
    built_reach's memo (restricted's Budget, describe's Report)."""

    hashing_left: int
    reaches: dict[int, int]
    built: list[object]


# The default-set constructors that hash what they put in, by what they hash of the iterable
# they are given: each item (a set's, a frozenset's; each element a Counter counts, a mapping's
# keys), or each key (a mapping's; of an iterable of pairs, each pair's first item). A keyword
# item is a str key, hashed once. Each of them may be called over and over on one memoized
# list of references to one tuple within the allowance, hashing all of it each time: what the
# calls hash is added up over the load.
_HASHES = {
    "builtins.set": "items",
    "builtins.frozenset": "items",
    "collections.Counter": "items",
    "builtins.dict": "keys",
    "collections.OrderedDict": "keys",
    "collections.defaultdict": "keys",
}


def hashing_refusal(name: str, args: tuple[Any, ...], kwargs: dict[str, Any], load: Hashing) -> str | None:
    """Charges to load what this call of default-set constructor `name` hashes: for each item it
    hashes, what hashing the item walks (built_reach: a tuple's or frozenset's items, each
    reference counted; anything else one). REACHES_TOO_FAR where the load's hashing would go
    past the text's allowance (nothing is charged then); None where it stays within it. The
    call's shape is call_refusal's to judge first."""
    what = _HASHES.get(name)
    if what is None:
        return None
    # Bound as call_refusal binds them: the iterable last of the positional arguments, and any
    # keywords the items of a dict's kind.
    given = len(SHAPES[name].positional)
    iterable = args[given - 1] if len(args) == given else None
    charged = len(kwargs)
    if iterable is not None:
        items = _own_iterable(iterable)
        if what == "keys" and items is not None and not isinstance(iterable, dict):
            items = _pair_keys(items)
        charged += _reach_of_all(items, load, load.hashing_left - charged)
    if charged > load.hashing_left:
        return REACHES_TOO_FAR
    load.hashing_left -= charged
    return None


def _reach_of_all(items: Iterable[object] | None, load: Hashing, left: int) -> int:
    """What hashing each of items walks, added up, read no further than past left. Items that
    are neither tuples nor frozensets (strings, numbers) count one each, and are not walked one
    by one: their types are read at C speed."""
    if items is None:
        return 0
    if type(items) is not list:
        items = list(items)
    if _FLAT.issuperset(map(type, items)):
        return len(items)
    total = 0
    for item in items:
        # A tuple of strings and numbers (a usual key) is weighed by its length, unwalked.
        if type(item) is tuple and _FLAT.issuperset(map(type, item)):
            total += 1 + len(item)
        else:
            total += built_reach(item, load.reaches, load.built)
        if total > left:
            break
    return total


_FLAT = frozenset({str, bytes, int, float, complex, bool, type(None)})


def _own_iterable(value: object) -> Iterable[object] | None:
    """What a constructor iterates over in value, read by the built-in type's own iterator (as
    _own_items); None for what is not a built-in container (its own code, whose items are the
    caller's to trust, or what call_refusal refuses)."""
    for kind in _ITERATED:
        if isinstance(value, kind):
            # The type's own __iter__: a subclass that the load made may define its own.
            return cast(Iterator[object], cast(Any, kind).__iter__(value))
    return None


# (dict views too: a view of two items is a pair to dict, which hashes either as the key.)
_ITERATED: tuple[type, ...] = (
    list,
    tuple,
    dict,
    set,
    frozenset,
    collections.deque,
    str,
    bytes,
    bytearray,
    range,
    type({}.keys()),
    type({}.values()),
    type({}.items()),
)


def _pair_keys(pairs: Iterable[object]) -> list[object]:
    """The keys that a dict takes of an iterable of pairs: each list's or tuple's first item; of
    another container of two, both (either may be the key); nothing of what is no pair, which
    the call refuses."""
    keys = []
    for pair in pairs:
        if isinstance(pair, list | tuple):
            # The built-in type's own length and first item, as dict reads a pair.
            kind: Any = list if isinstance(pair, list) else tuple
            if kind.__len__(pair) == 2:
                keys.append(kind.__getitem__(pair, 0))
            continue
        items = _own_iterable(pair)
        both = tuple(itertools.islice(items, 3)) if items is not None else ()
        if len(both) == 2:
            keys.extend(both)
    return keys


def _own_items(value: object) -> Iterator[object] | None:
    """The items a tuple or frozenset holds, read by the built-in type's own iterator (a subclass
    of either that the load made may define __iter__, or a __class__ that isinstance would ask),
    and a slice's start, stop and step (since Python 3.12 a slice hashes, and compares, as the
    tuple of the three); None for anything else."""
    kind = type(value)
    if issubclass(kind, tuple):
        return tuple.__iter__(cast(tuple[object, ...], value))
    if issubclass(kind, frozenset):
        return frozenset.__iter__(cast(frozenset[object], value))
    if kind is slice:  # slice cannot be subclassed
        held = cast(slice, value)
        return iter((held.start, held.stop, held.step))
    return None


def load_refusal(data: bytes | memoryview, found: PassShape | None = None) -> tuple[Stop, str] | None:
    """Why the load of the pickle bytes data may not be run at all, where its unpickler would
    take memory or time that the text does not bound: (Stop.MEMO, why) for a PUT past the
    allowance, (Stop.HEAVY, why) for a tuple, or a call's arguments, reaching past it; None
    where neither. One pass over the whole load, read on as the unpickler reads it; found is
    restricted's pass over data, where the caller has it."""
    if found is not None and found.stop == Stop.END:
        return None  # that pass stopped nowhere: it read and weighed all the load, as this one would
    stop, largest_memo = weigh(data, item_budget(len(data)))
    if stop == Stop.MEMO:
        return (Stop.MEMO, cast(str, memo_refusal(largest_memo, len(data))))
    if stop == Stop.HEAVY:
        return (Stop.HEAVY, REACHES_TOO_FAR)
    return None


def depth_refusal(depth: int) -> str | None:
    return f"values nested deeper than {MAX_DEPTH}" if depth > MAX_DEPTH else None


def admitted(name: str, allow: frozenset[str]) -> bool:
    """Whether restricted loading imports name: in SAFE_GLOBALS or allowed."""
    return name in SAFE_GLOBALS or name in allow


# Classes whose own __new__ makes a new object whatever it is given (the value types' and the
# default set's, functools.partial's): an object that such a __new__ made is the load's own.
_OWN_NEW = frozenset({*_FRESH_BASES, functools.partial})


def fresh_new(name: str, allowed: Allowed) -> bool | str:
    """Whether `name`.__new__ makes an object that is the load's own: a default-set class, or an
    allowed class whose __new__ is object's or a default-set type's (or partial's), and whose
    metaclass has no __call__ of its own. Only an allowed class is looked at (imported, if the
    caller named it rather than gave it): never a name that only the pickle asks for. Where it
    cannot be imported, why, as text."""
    if name in _FRESH_NEW:
        return True
    if name not in allowed.names:
        return False
    try:
        cls = allowed.resolve(name)
    except Exception as error:  # whatever importing the caller's module raises
        return f"{type(error).__name__}: {error}"
    if not isinstance(cls, type) or type(cls).__call__ is not type.__call__:
        return False  # a metaclass's __call__ may hand back any object, on a call
    return own_new(cls) in _OWN_NEW


def own_new(cls: type) -> type | None:
    """The class whose __new__ makes cls's objects."""
    return _defining(cls, "__new__")


def _defining(cls: type, method: str) -> type | None:
    """The first class in cls's MRO that defines method: the one whose method a call runs."""
    for klass in cls.__mro__:
        if method in vars(klass):
            return klass
    return None


class ForbiddenGlobal(pickle.UnpicklingError):
    """A pickle asked for what the decoding does not allow: a global, a call of a guarded helper,
    more than its size allows, or a change to an object that the load did not make; `name` says
    which, and `kind` what kind of refusal it is."""

    __module__ = "hexpickle.restricted"

    def __init__(self, name: str, message: str | None = None, kind: Refused | None = None) -> None:
        super().__init__(message or f"{name} is not an allowed global")
        self.name = name
        self.kind = kind or Refused.GLOBAL


class Refused(enum.Enum):
    """What kind of thing a refusal is about."""

    GLOBAL = "global"  # a name that is neither in the default set nor allowed
    UNKNOWN = "unknown"  # a global or object the text computes, which the loader cannot judge
    CHANGE = "change"  # BUILD, an item or an append on an object this load did not make
    SIZE = "size"  # more than the text's size allows
    CALL = "call"  # a call, lookup or role outside the shapes the loader was written for
    CODE = "code"  # a builder of code (a class, function or lambda stored by value)
    CANNOT_LOOK = "cannot look"  # an allowed class that does not import here
    STATE = "state"  # BUILD gives a default-set object a state other than pickle writes for it


@dataclass(frozen=True)
class Refusal:
    """One thing restricted loading refuses: `name` as ForbiddenGlobal carries it, what kind of
    refusal it is, and the message."""

    name: str
    message: str
    kind: Refused = Refused.GLOBAL


@dataclass(eq=False)  # one allow-list is itself alone, as a key
class Allowed:
    """What the caller allows: names, and the objects it gave for some of them."""

    names: frozenset[str]
    objects: dict[str, Any] = field(default_factory=dict)
    imported: dict[str, Any] = field(default_factory=dict)  # what resolve imported, by name

    def resolve(self, name: str) -> Any:
        """The allowed object of that name: the one given, else imported by its name (the caller
        named it, so its module may be imported), once until forget_imported."""
        if name in self.objects:
            return self.objects[name]
        if name not in self.imported:
            self.imported[name] = pkgutil.resolve_name(name)
        return self.imported[name]

    def looked_at(self, name: str) -> Any:
        """The object of that name that the caller gave or resolve imported, else None."""
        return self.objects.get(name, self.imported.get(name))

    def forget_imported(self) -> None:
        """Names are imported afresh: what they are bound to may have changed."""
        self.imported.clear()


def public_name(name: str) -> str:
    """A global's name without the private modules that the standard library keeps its classes
    in (pathlib._local.PurePosixPath is pathlib.PurePosixPath)."""
    module, _, attribute = name.rpartition(".")
    parts = [part for part in module.split(".") if not part.startswith("_")]
    return ".".join([*parts, attribute]) if parts else name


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


def _looks_like_a_class(name: str) -> bool:
    return name.rpartition(".")[2][:1].isupper()


def fix(name: str) -> str:
    """The spellings that would admit name, as a refusal names them; empty for what is best not
    allowed (a function of the standard library, dill's builders of code)."""
    if name in CODE_BUILDERS or name.startswith("__main__."):
        return ""
    if not own_name(name) and not _looks_like_a_class(name):
        return ""
    spelled = public_name(name) if not own_name(name) else name
    return f"to load it, decode(text, allow=[{spelled!r}]) or hexpickle check --allow {spelled}"


def global_refusal(name: str) -> Refusal:
    message = f"{name} is not an allowed global"
    if fix(name):
        message += f": {fix(name)}"
    if name in CODE_BUILDERS:
        message += (
            ": the text holds code (a class, function or lambda stored by value, e.g. one defined in "
            "__main__ or a notebook); define it in a module and allow it by name"
        )
        return Refusal(name, message, Refused.CODE)
    return Refusal(name, message)


# Attribute lookups by name (getattr(zoneinfo.ZoneInfo, "_unpickle"), as dill writes some classes'
# picklers, and Enum members by name): decided at each call by lookup_refusal.
LOOKUPS = frozenset({"builtins.getattr", Dill.GET_ATTR})

# Callables that standard classes pickle through, reached by a lookup or by their dotted name:
# admitted once their owner is allowed. (What they return is never taken as made by the load:
# ZoneInfo._unpickle hands out the process's cached zones.)
STANDARD_CONSTRUCTORS = {"zoneinfo.ZoneInfo._unpickle": "zoneinfo.ZoneInfo"}


# dill writes a named tuple's class as _create_namedtuple(name, fields, module): admitted, and
# its guard hands out the allowed class of that name, never a class built from the text.
NAMEDTUPLE = Dill.CREATE_NAMEDTUPLE


def name_admitted(name: str, allowed: Allowed) -> bool:
    """Whether a global of this name is admitted: in the default set, allowed, or a standard
    constructor whose owner is allowed."""
    owner = STANDARD_CONSTRUCTORS.get(name)
    return (
        name in SAFE_GLOBALS
        or name in allowed.names
        or name == NAMEDTUPLE
        or name in LOOKUPS
        or (owner is not None and owner in allowed.names)
    )


def class_name(owner: object) -> str | None:
    """module.qualname of a class, as its own type records them; None for anything else."""
    if not isinstance(owner, type):
        return None
    return f"{type.__dict__['__module__'].__get__(owner)}.{type.__dict__['__qualname__'].__get__(owner)}"


def lookup_refusal(owner: object, attribute: object, allowed: Allowed) -> Refusal | None:
    """Why getattr(owner, attribute) is refused, on the real arguments (None if admitted). The
    owner must be a class the caller allowed (the very object its name is bound to); the
    attribute a name found in the namespace of the class or of its bases other than object and
    type, not a special one; and what it holds no callable, unless its full name is allowed or
    it is a standard constructor of the allowed class."""
    name = class_name(owner)
    # The attribute as the text gives it, in few characters: str() of what the text built can
    # take time and memory past any bound (a list of two references to a list of two ...).
    spelled = attribute if isinstance(attribute, str) and len(attribute) <= 80 else _shown(attribute)
    shown = f"{name or type(owner).__name__}.{spelled}"
    if name is None or name not in allowed.names:
        message = f"{shown} is looked up by name, and its owner is not an allowed class"
        if name is not None and fix(name):
            message += f": {fix(name)}"
        return Refusal(name or shown, message, Refused.CALL)
    if allowed.resolve(name) is not owner:
        return Refusal(shown, f"{shown}: the class is not the one that {name} is bound to", Refused.CALL)
    if not isinstance(attribute, str) or attribute.startswith("__"):
        return Refusal(shown, f"{shown} is a special attribute, which no lookup may reach", Refused.CALL)
    assert isinstance(owner, type)
    for klass in owner.__mro__:
        if klass is object or klass is type:
            continue
        if attribute in vars(klass):
            found = vars(klass)[attribute]
            break
    else:
        return Refusal(shown, f"{shown} is not in the class's own namespace", Refused.CALL)
    full = f"{name}.{attribute}"
    if not _callable(found) and not isinstance(found, owner) and type(found) not in _PLAIN_ATTRIBUTES:
        # An Enum member is an object of its class; anything else (a module, a class's own
        # tables) is the class's state, not a value to hand the text.
        return Refusal(full, f"{full} is neither a member of the class nor a plain value", Refused.CALL)
    if _callable(found) and full not in allowed.names and STANDARD_CONSTRUCTORS.get(full) != name:
        return Refusal(
            full,
            f"{full} is a callable reached by a lookup: to load it, "
            f"decode(text, allow=[{full!r}]) or hexpickle check --allow {full}",
            Refused.CALL,
        )
    return None


_PLAIN_ATTRIBUTES = frozenset({int, float, complex, str, bytes, bool, type(None)})


def _callable(found: object) -> bool:
    return callable(found) or isinstance(found, classmethod | staticmethod | property)


# How the default set's callables take their arguments, for the guards that check them at the
# call: the names that may come by position, those that may also come by keyword, and whether
# other keywords are items (dict(a=1)). A call in any other shape is refused.
@dataclass(frozen=True)
class Shape:
    positional: tuple[str, ...]
    keywords: frozenset[str] = frozenset()
    items: bool = False


_UUID_FIELDS = ("hex", "bytes", "bytes_le", "fields", "int", "version")
_TIMEDELTA_FIELDS = ("days", "seconds", "microseconds", "milliseconds", "minutes", "hours", "weeks")
TIMEDELTA = "datetime.timedelta"

SHAPES: dict[str, Shape] = {
    "builtins.str": Shape(("object", "encoding", "errors"), frozenset({"object", "encoding", "errors"})),
    "builtins.bytes": Shape(("source", "encoding", "errors"), frozenset({"source", "encoding", "errors"})),
    "builtins.bytearray": Shape(
        ("source", "encoding", "errors"), frozenset({"source", "encoding", "errors"})
    ),
    "builtins.tuple": Shape(("iterable",)),
    "builtins.list": Shape(("iterable",)),
    "builtins.set": Shape(("iterable",)),
    "builtins.frozenset": Shape(("iterable",)),
    "builtins.dict": Shape(("iterable",), items=True),
    "builtins.int": Shape(("x", "base"), frozenset({"base"})),
    "builtins.slice": Shape(("start", "stop", "step")),
    "collections.OrderedDict": Shape(("iterable",), items=True),
    "collections.Counter": Shape(("iterable",), items=True),
    "collections.defaultdict": Shape(("default_factory", "iterable"), items=True),
    "collections.deque": Shape(("iterable", "maxlen"), frozenset({"iterable", "maxlen"})),
    "fractions.Fraction": Shape(("numerator", "denominator"), frozenset({"numerator", "denominator"})),
    "decimal.Decimal": Shape(("value", "context"), frozenset({"value", "context"})),
    "builtins.float": Shape(("x",)),
    "builtins.complex": Shape(("real", "imag"), frozenset({"real", "imag"})),
    "builtins.bool": Shape(("x",)),
    "builtins.range": Shape(("start", "stop", "step")),
    "uuid.UUID": Shape(_UUID_FIELDS, frozenset({*_UUID_FIELDS, "is_safe"})),
    TIMEDELTA: Shape(_TIMEDELTA_FIELDS, frozenset(_TIMEDELTA_FIELDS)),
}


# The error handlers that a text may name where it encodes or decodes: the codecs module's own,
# which Python registered at its start (each a C function that imports nothing), while the
# registry still hands that very function out under the name.
_ERROR_HANDLERS = {
    "strict": codecs.strict_errors,
    "ignore": codecs.ignore_errors,
    "replace": codecs.replace_errors,
    "backslashreplace": codecs.backslashreplace_errors,
    "xmlcharrefreplace": codecs.xmlcharrefreplace_errors,
}


def _builtin_error_handler(errors: object) -> bool:
    return (
        type(errors) is str
        and errors in _ERROR_HANDLERS
        and codecs.lookup_error(errors) is _ERROR_HANDLERS[errors]
    )


_TEXTS = (str, bytes, bytearray, int, float, complex, bool, type(None))
_MADE_OF_ITEMS = frozenset({"builtins.tuple", "builtins.frozenset"})
_ITEMS_WRITTEN = frozenset({list, tuple, set, frozenset})
_ENCODINGS = frozenset({"utf-8", "utf8", "ascii", "latin-1", "latin1", "iso-8859-1"})

# What the constructors that read any object they are given take, by parameter: values of these
# exact types, whose reading runs no code of the value's own and touches nothing outside the
# load. (float and complex of another object call its __float__ or __complex__, range its
# __index__; bool(NotImplemented) warns, and the warnings machinery writes the calling module's
# __warningregistry__.) Anything else is refused as a call: pickle writes no call of bool, float
# or uuid.UUID, and calls complex and range on numbers alone.
_NUMBERS = frozenset({int, float, complex, bool})
_TRUTHS = frozenset({*_TEXTS, *_ITEMS_WRITTEN, dict})  # whose truth is their value or length
_FLOATS = frozenset({str, bytes, bytearray, int, float, bool, fractions.Fraction, decimal.Decimal})
_COMPLEX_REAL = frozenset({*_NUMBERS, str})
_INDEX = frozenset({int, bool})
_MAYBE_INT = frozenset({int, type(None)})
_TAKES: dict[str, dict[str, Callable[[object], bool]]] = {
    "builtins.bool": {"x": lambda value: type(value) in _TRUTHS},
    "builtins.float": {"x": lambda value: type(value) in _FLOATS},
    "builtins.complex": {
        "real": lambda value: type(value) in _COMPLEX_REAL,
        "imag": lambda value: type(value) in _NUMBERS,
    },
    "builtins.range": dict.fromkeys(("start", "stop", "step"), lambda value: type(value) in _INDEX),
    "uuid.UUID": {
        **dict.fromkeys(("int", "version"), lambda value: type(value) in _MAYBE_INT),
        "hex": lambda value: type(value) in (str, type(None)),
        **dict.fromkeys(("bytes", "bytes_le"), lambda value: type(value) in (bytes, type(None))),
        "fields": lambda value: (
            value is None or (type(value) is tuple and all(type(item) is int for item in value))
        ),
        "is_safe": lambda value: type(value) is uuid.SafeUUID,
    },
    # timedelta multiplies out and adds each number it is given at each call: ints and floats
    # alone (an int subclass's own arithmetic would run), each charged its digits (see
    # call_refusal).
    TIMEDELTA: dict.fromkeys(_TIMEDELTA_FIELDS, lambda value: type(value) in (int, float)),
}

# Constructors that read the whole of a text or bytes argument at each call (parse it, copy it,
# decode it), or every digit of a Fraction or Decimal: each call is charged its length, so that a
# long literal of the text, memoized and read again and again, costs what reading it costs. (int
# and Decimal are charged the digits of a text by _exponent, which counts its whole length;
# Fraction of a Decimal reads all its digits, however near 1 it is.)
_READ_WHOLE = frozenset(
    {"builtins.float", "builtins.complex", "builtins.str", "uuid.UUID", "fractions.Fraction"}
)


def _read_length(value: object) -> int:
    """What a constructor of _READ_WHOLE reads of a value it takes: a text's or bytes' length, a
    Fraction's or Decimal's digits (float of one divides or writes them out); nothing of the
    others."""
    if isinstance(value, str | bytes | bytearray):
        return len(value)
    if type(value) is fractions.Fraction:
        return _exponent(value)
    if type(value) is decimal.Decimal:
        return len(str(value))
    return 0


def bind(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any] | None:
    """The arguments of a call of default-set constructor `name` by parameter (items under
    "**"), or None for a shape that the guards were not written for."""
    shape = SHAPES[name]
    if len(args) > len(shape.positional):
        return None
    bound = dict(zip(shape.positional, args, strict=False))
    extra = {}
    for key, value in kwargs.items():
        if key in shape.keywords and key not in bound:
            bound[key] = value
        elif shape.items:
            extra[key] = value
        else:
            return None
    bound["**"] = extra
    return bound


def call_refusal(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str | None, int, Refused]:
    """Why this call of default-set constructor `name` cannot be bounded (None if it can), the
    items it builds, which the caller charges to the text's budget, and the kind of refusal: a
    call in a form the loader does not take (CALL), or one past the limits (SIZE). On the real
    arguments, bound as the constructor binds them."""
    bound = bind(name, args, kwargs)
    if bound is None:
        return (f"{name} is called in a shape the loader does not take", 0, Refused.CALL)
    if any(isinstance(value, _Opaque) for value in bound.values()) and name != "builtins.slice":
        return (
            f"{name} is given a value that the text writes in a form the loader does not read",
            0,
            Refused.CALL,
        )
    encoding = bound.get("encoding", "utf-8")
    if not isinstance(encoding, str) or encoding.lower().replace("_", "-") not in _ENCODINGS:
        # A codec that Python has not imported yet is imported by its name, from the encodings
        # package: only those that are always there are taken.
        return (
            f"{name} is given the encoding {_shown(encoding)}, which the loader does not take",
            0,
            Refused.CALL,
        )
    errors = bound.get("errors", "strict")
    if ("encoding" in bound or "errors" in bound) and not _builtin_error_handler(errors):
        # An error handler is looked up by its name in the process's registry of them, where
        # any code may have registered one (and namereplace imports unicodedata); strict, where
        # none is named.
        return (
            f"{name} is given the error handler {_shown(errors)}, which the loader does not take",
            0,
            Refused.CALL,
        )
    takes = _TAKES.get(name)
    if takes is not None:
        for key, value in bound.items():
            if key in takes and not takes[key](value):
                return (
                    f"{name} is given {type(value).__name__} for {key}, which the loader does not take",
                    0,
                    Refused.CALL,
                )
    items = len(bound["**"])
    iterable = bound.get("source", bound.get("iterable"))
    if "source" in bound or "iterable" in bound:
        if isinstance(iterable, int) and name in ("builtins.bytes", "builtins.bytearray"):
            count: int | None = iterable
        elif isinstance(iterable, str) and name in ("builtins.bytes", "builtins.bytearray"):
            count = 4 * len(iterable)
        else:
            count = _items(iterable)
        if count is None:
            return (f"{name} is given {type(iterable).__name__} of unknown length", 0, Refused.SIZE)
        items += max(count, 0)
    # (_Sized: a container of the text's, as admit weighs NEWOBJ's arguments before the load)
    written = type(iterable) in _ITEMS_WRITTEN or type(iterable) is _Sized
    if name in _MADE_OF_ITEMS and "iterable" in bound and not written:
        # A tuple or frozenset made of a range, a string or a dict holds more than the text
        # shows, which tuples of the text may then hold over and over: only what pickle makes
        # them of is taken, whose items the pass over the opcodes has weighed.
        why = f"{name} is given {type(iterable).__name__} to make it of, which the loader does not take"
        return (why, 0, Refused.CALL)
    if name in _HASHES and type(iterable) is range:
        # A range's ints are not written in the text: a few bytes give as many as the allowance,
        # and they may all share one hash (multiples of 2**61 - 1), so that each put in a set or
        # among a dict's keys compares with all those before it. pickle makes none of them so.
        why = f"{name} is given range to make it of, which the loader does not take"
        return (why, 0, Refused.CALL)
    decoded = "encoding" in bound or "errors" in bound
    if name == "builtins.str" and not decoded and isinstance(bound.get("object"), bytes | bytearray):
        # str of bytes is their repr, which warns where Python runs with -b (and raises with
        # -bb). pickle writes no such call.
        why = f"{name} is given bytes without an encoding, which the loader does not take"
        return (why, 0, Refused.CALL)
    if name == "builtins.str" and not isinstance(bound.get("object", ""), _TEXTS):
        # str of a container writes out every item it reaches, however often: not bounded by
        # the container's own size.
        return (
            f"{name} is given {type(bound['object']).__name__}, which it would write out",
            0,
            Refused.SIZE,
        )
    if name == DECIMAL and type(bound.get("value")) is _Sized:
        # NEWOBJ of Decimal on a tuple of the text's (which pickle never writes): the digits it
        # holds are not in the plan, and Decimal reads them all.
        return (
            f"{name} is given a value that the text writes in a form the loader does not read",
            0,
            Refused.CALL,
        )
    if name in _READ_WHOLE:
        items += sum(map(_read_length, bound.values()))
    if name in ("fractions.Fraction", "builtins.int", "decimal.Decimal", "builtins.range"):
        numbers = (
            bound.get(key) for key in ("numerator", "denominator", "x", "value", "start", "stop", "step")
        )
        reach = max(_exponent(value) for value in numbers)
        if reach > MAX_EXPONENT:
            return (f"{name} is given a number 10**{reach} from 1", 0, Refused.SIZE)
        items += reach
    if name == "builtins.str" and isinstance(bound.get("object"), int):
        items += _exponent(bound["object"])  # the digits it writes, each time it is called
    if name == TIMEDELTA:
        # Each number is multiplied out to microseconds and added, whole, at each call, before
        # the range of the result is checked: one large int of the text, memoized and given
        # again and again, costs its digits each time.
        reaches = [_exponent(value) for key, value in bound.items() if key != "**"]
        if max(reaches, default=0) > MAX_EXPONENT:
            return (f"{name} is given a number 10**{max(reaches)} from 1", 0, Refused.SIZE)
        items += sum(reaches)
    return (None, items, Refused.SIZE)


class Budget:
    """What one load may still build: items, charged by the guards and by admit's bounds on
    NEWOBJ; and the depth of each value that a guard built, by id (the values are kept alive
    with it, so that no id is reused while the load lasts)."""

    def __init__(self, size: int) -> None:
        self.allowance = self.items_left = item_budget(size)
        self.depths: dict[int, int] = {}
        self.built: list[object] = []
        self.reaches: dict[int, int] = {}  # of the tuples that built values hold (built_reach)
        # What the guarded calls, and NEWOBJ of frozenset, may still hash, all of them, as the
        # pass over the opcodes holds what the text's own sets and dicts hash to the allowance
        # (hashing_refusal, new_refusal).
        self.hashing_left = self.allowance

    def spend(self, name: str, items: int) -> str | None:
        if items > self.items_left:
            return f"{name} builds {items} items, past the text's allowance"
        self.items_left -= items
        return None

    def depth(self, values: Iterable[Any]) -> int:
        """How deep values nest, looking through containers once each and taking the depth of
        what a guard built; the walk itself is charged to the items."""
        deepest = 0
        todo = [(value, 1) for value in values]
        seen: set[int] = set()
        while todo:
            value, level = todo.pop()
            known = self.depths.get(id(value))
            if known is not None:
                deepest = max(deepest, level - 1 + known)
                continue
            deepest = max(deepest, level)
            if type(value) in _LEAVES or id(value) in seen or level > MAX_DEPTH:
                continue
            inside = _insides(value)
            if inside:
                seen.add(id(value))
                self.items_left -= len(inside)
                todo.extend((item, level + 1) for item in inside)
        return deepest

    def built_value(self, value: object, depth: int) -> None:
        """Remembers the depth of a value a guard built, where nothing can change it while the
        load lasts (a tuple, frozenset or slice of values that nothing can change either): what
        the pickle may fill afterwards (a list, by APPEND) is looked through again."""
        if type(value) not in _FIXED_HOLDERS:
            return
        held = (value.start, value.stop, value.step) if isinstance(value, slice) else value
        assert isinstance(held, tuple | frozenset)
        if all(type(item) in _LEAVES or id(item) in self.depths for item in held):
            self.depths[id(value)] = depth
            self.built.append(value)


_LEAVES = frozenset({str, bytes, int, float, complex, bool, type(None), range})
_FIXED_HOLDERS = frozenset({tuple, frozenset, slice})


def _insides(value: object) -> list[Any] | None:
    if isinstance(value, list | tuple | set | frozenset | collections.deque):
        return list(value)
    if isinstance(value, dict):
        return [*value.keys(), *value.values()]
    if isinstance(value, slice):
        return [value.start, value.stop, value.step]
    return None


# Classes whose __new__ reads its arguments (a number's digits, an iterable's items, the text of
# an object): NEWOBJ of such a class, or of an allowed class built on one, takes only arguments
# that the text writes itself, within the limits.
_READING_NEW = {
    bool: "builtins.bool",  # the truth of what it is given, which may warn (NotImplemented's)
    bytes: "builtins.bytes",
    str: "builtins.str",
    tuple: "builtins.tuple",
    frozenset: "builtins.frozenset",
    int: "builtins.int",
    float: "builtins.float",
    complex: "builtins.complex",
    slice: "builtins.slice",
    fractions.Fraction: "fractions.Fraction",
    decimal.Decimal: "decimal.Decimal",
    datetime.timedelta: TIMEDELTA,
}
# Classes whose __init__ reads its arguments (an iterable's items, a size), their __new__ nothing.
_READING_INIT: dict[type, str] = {
    list: "builtins.list",
    set: "builtins.set",
    dict: "builtins.dict",
    bytearray: "builtins.bytearray",
    collections.deque: "collections.deque",
    collections.OrderedDict: "collections.OrderedDict",
    collections.Counter: "collections.Counter",
    collections.defaultdict: "collections.defaultdict",
}


def inherited_readings(cls: type) -> tuple[str, ...]:
    """The default-set constructors whose reading of the arguments a call of cls runs as it is:
    the first __new__ in cls's MRO where it is one that reads them (tuple's, Fraction's, ...),
    and the first __init__ where it is one that reads them (list's, deque's, ...). A call of an
    allowed class is held to their limits, as a call of them is; a method that cls or a class
    of the caller's defines is the caller's code, and so is a metaclass's own __call__."""
    if type(cls).__call__ is not type.__call__:
        return ()
    by_init = _READING_INIT.get(_defining(cls, "__init__"))  # type: ignore[arg-type]
    return tuple(name for name in (new_reading(cls), by_init) if name in SHAPES)


def new_reading(cls: type) -> str | None:
    """The default-set constructor (or float or complex) whose __new__ makes cls's objects, where
    that __new__ reads its arguments: its limits hold for cls.__new__(cls, ...)."""
    return _READING_NEW.get(own_new(cls))  # type: ignore[arg-type]


def base_reading(base: type | None) -> str | None:
    """The name of the default-set constructor whose limits hold for copyreg's __newobj__ and
    _reconstructor where they make an object by base's __new__ (base is own_new of the class, or
    _reconstructor's base): those of a call of base, as describe holds them, though the __new__
    of list, set, dict, bytearray and deque reads nothing (their __init__ reads)."""
    return _READING_NEW.get(base) or _READING_INIT.get(base)  # type: ignore[arg-type]


class _Opaque:
    """A literal of the text whose value the plan does not carry (a number written as text)."""


def _literal_args(description: tuple[Any, ...] | None, names: list[str] | None = None) -> list[Any] | None:
    """The values of a tuple of literals that the text writes; None for anything else. A
    container of the text's own stands in as itself (a list of its length, for the limits), and
    so do the bytes that _codecs.encode makes of a text's string (how bytes are written below
    protocol 3)."""
    if description is None or description[0] != Made.TUPLE:
        return None
    count, items = description[1], description[2]
    if count != len(items):
        return None
    values = []
    for item in items:
        if item is None:
            return None
        if item[0] == Made.LITERAL:
            values.append(item[1] if len(item) == 2 else _Opaque())
        elif item[0] in (Made.TUPLE, Made.LIST, Made.SET, Made.FROZENSET):
            values.append(_Sized(item[1]))
        elif (encoded := _encoded_length(item, names)) is not None:
            values.append(_Sized(encoded))
        else:
            return None
    return values


def _encoded_length(made: tuple[Any, ...], names: list[str] | None) -> int | None:
    if names is None or made[0] != Made.CALL or _described_global(made[1]) is None:
        return None
    if names[made[1][1]] != "_codecs.encode":
        return None
    text = _literal_args(made[2])
    return len(text[0]) if text and isinstance(text[0], str) else None


class _Sized(list):  # type: ignore[type-arg]
    """A container of the text's own at NEWOBJ, by its length alone."""

    def __init__(self, length: int) -> None:
        super().__init__()
        self.length = length

    def __len__(self) -> int:
        return self.length


def new_refusal(
    cls: type, description: tuple[Any, ...], weight: int, names: list[str], budget: Budget
) -> str | None:
    """Why NEWOBJ of cls on these arguments is refused (None if admitted): where cls's __new__
    reads its arguments, they must be the text's own literals within the limits (or bytes that
    _codecs.encode makes of a string of the text, as pickle writes bytes below protocol 3).
    Where it hashes them (frozenset's), what the pass weighed them at is charged to the load's
    hashing: no guard sees the call, since NEWOBJ takes the class itself."""
    reading = new_reading(cls)
    if reading is None:
        return None
    args, kwargs = description[2], description[3]
    values = _literal_args(args, names)
    if values is None or (kwargs is not None and kwargs[:2] != (Made.DICT, 0)):
        return f"NEWOBJ of {class_name(cls)} is given what the text does not write itself"
    if reading in SHAPES:
        why, items, _ = call_refusal(reading, tuple(values), {})
    else:
        why, items = None, 0
    why = why or budget.spend(reading, items)
    if why is None and reading in _HASHED_BY_NEW and _charged(reading, weight, budget):
        return f"{reading}: {REACHES_TOO_FAR}"
    # Named as a guard names the constructor whose limits it holds the call to (as describe,
    # which reads NEWOBJ as that call, stops).
    return None if why is None else f"{reading}: {why}"


def _charged(name: str, weight: int, budget: Budget) -> str | None:
    """Charges to the load's hashing what a call of `name` that no guard sees hashes, where it
    hashes what it is given (_HASHES): weight, what the pass weighed the arguments at. Why it
    is refused past the allowance, else None."""
    if name not in _HASHES:
        return None
    if weight > budget.hashing_left:
        return REACHES_TOO_FAR
    budget.hashing_left -= weight
    return None


# The default-set constructors whose __new__ hashes what it is given (frozenset's: the items of
# its iterable); the others' __new__ hashes nothing (set's, dict's and Counter's, whose __init__
# does; tuple's), as test_what_newobj_hashes_is_what_the_policy_charges holds against the real
# unpickler.
_HASHED_BY_NEW = frozenset({"builtins.frozenset"})


def _described_global(description: tuple[Any, ...] | None) -> int | None:
    if description is not None and description[0] == Made.GLOBAL:
        return int(description[1])
    return None


def admit(plan: Plan, names: list[str | None], allowed: Allowed, budget: Budget) -> Refusal | None:
    """Why restricted loading refuses the pickle of this plan before loading it (None if it may
    load). names holds each occurrence's name as the unpickler will import it (None where the
    text computes it). What is decided at the calls (the limits of the default set's
    constructors, lookups) is the guards'; the memo, which weighs the text's size, memo_refusal's.
    NEWOBJ's arguments are charged to budget."""
    if plan.stop == Stop.EXTENSION:
        return Refusal(
            "extension code", "the pickle uses an extension code (copyreg's registry)", Refused.CALL
        )
    if plan.stop == Stop.AFTER_STATE:
        # The state that BUILD set may have put callables in the object's __dict__, which the
        # unpickler would find there (__setstate__, append, extend, add): pickle writes nothing
        # after an object's state.
        return Refusal(
            "state",
            "the pickle acts on an object after setting its state, which pickle never writes",
            Refused.CHANGE,
        )
    if plan.stop == Stop.DEEP:
        return Refusal("depth", f"the pickle asks for too much: {depth_refusal(MAX_DEPTH + 1)}", Refused.SIZE)
    if plan.stop == Stop.HEAVY:
        return Refusal("reach", f"the pickle asks for too much: {REACHES_TOO_FAR}", Refused.SIZE)
    for name in names:
        if name is None:
            return Refusal(
                UNKNOWN_GLOBAL,
                "the pickle asks for a global whose name it computes, which the loader cannot judge",
                Refused.UNKNOWN,
            )
        if not name_admitted(name, allowed):
            return global_refusal(name)
    known = cast(list[str], names)  # none is None past the loop above
    for (opcode, made), weight in zip(plan.calls, plan.weights, strict=True):
        refused = _call_refusal(opcode, made, weight, known, allowed, budget)
        if refused is not None:
            return refused
    for opcode, target in plan.targets:
        refused = _target_refusal(opcode, target, known, allowed)
        if refused is not None:
            return refused
    refused = states_refusal(plan, names)
    if refused is not None:
        return refused
    for (_, _, roles, _), name in zip(plan.globals, known, strict=True):
        refused = _use_refusal(name, roles, allowed)
        if refused is not None:
            return refused
    return None


def guarded_call(name: str, allowed: Allowed) -> bool:
    """Whether find_class hands out a guard for the class `name` where the text calls it, which
    checks the real arguments: a default-set constructor that SHAPES bounds, named in allow or
    not (an application may list the types it stores), or an allowed class whose call runs the
    reading of one (see inherited_readings), once _use_refusal has looked at it."""
    if name in SHAPES:
        return True
    if name not in allowed.names:
        return False
    cls = allowed.looked_at(name)
    return _callers_own(name) and isinstance(cls, type) and bool(inherited_readings(cls))


def _callers_own(name: str) -> bool:
    """Whether an allowed name is the caller's rather than the default set's (whose classes
    read nothing, or are guarded)."""
    return name not in SAFE_GLOBALS and name not in GUARDS_NEEDED


def _use_refusal(name: str, roles: int, allowed: Allowed) -> Refusal | None:
    """The loader hands out one object per occurrence of a global: a guard where the text calls
    it, the global itself where it uses it otherwise; it cannot be both. An allowed class that
    is called is looked at (imported) for what its call reads; where a guard calls it, it is
    made only by REDUCE: INST and OBJ, which pickle never writes for it, would skip __init__
    where they give no arguments."""
    if not roles & (Role.CALLED | Role.INSTANCE):
        return None
    if name in allowed.names and _callers_own(name):
        try:
            allowed.resolve(name)
        except Exception as error:  # whatever importing the caller's module raises
            return Refusal(
                name, f"cannot look at {name} here: {type(error).__name__}: {error}", Refused.CANNOT_LOOK
            )
    if not guarded_call(name, allowed):
        return None
    if roles & ~(Role.CALLED | Role.INSTANCE):
        return Refusal(
            name,
            f"the pickle both calls {name} and uses it otherwise, which the loader cannot serve",
            Refused.CALL,
        )
    if name in allowed.names and _callers_own(name) and roles & Role.INSTANCE:
        return Refusal(
            name, f"the pickle makes {name} by INST or OBJ, which pickle never writes for it", Refused.CALL
        )
    return None


# The default set's globals that find_class hands out as guards where the text calls them.
GUARDS_NEEDED = frozenset({*SHAPES, *GUARDED, *NEW_MAKERS, *LOOKUPS, NAMEDTUPLE})

_ACTS = {
    ord("b"): "sets the state of",
    ord("s"): "sets an item of",
    ord("u"): "sets an item of",
    ord("a"): "appends to",
    ord("e"): "appends to",
    0x90: "adds to",
}


def _maker(made: tuple[Any, ...], names: list[str]) -> str | None:
    """The name of the class whose __new__ made this object, where the load makes it by the
    rules (a class called or given to NEWOBJ, INST or OBJ, or copyreg's helpers on a class)."""
    kind = made[0]
    if kind == Made.NEW:
        index = _described_global(made[1])
        return names[index] if index is not None else None
    if kind == Made.CALL:
        index = _described_global(made[1])
        if index is None:
            return _type_loaded(made[1], names)
        name = names[index]
        if name in NEW_MAKERS:
            args = made[2]
            if args is None or args[0] != Made.TUPLE or not args[2]:
                return None
            first = _described_global(args[2][0])
            return names[first] if first is not None else None
        return name
    return None


def _type_loaded(made: tuple[Any, ...] | None, names: list[str]) -> str | None:
    """The name of the type that dill._dill._load_type hands out for this call of it, where the
    text writes the type's name."""
    if made is None or made[0] != Made.CALL:
        return None
    index = _described_global(made[1])
    if index is None or names[index] != Dill.LOAD_TYPE:
        return None
    named = _literal_args(made[2])
    type_name = named[0] if named and isinstance(named[0], str) else None
    if type_name is None:
        return None
    return TYPE_NAMES.get(type_name) or (f"builtins.{type_name}" if type_name in SAFE_TYPES else None)


# The default-set classes that define __setstate__, which the C unpickler's BUILD calls on the
# state as the text gives it (no guard sees that call): by the state that pickle writes for them,
# which is all they take. UUID.__setstate__ keeps state["int"] as the UUID's int (its hash, its
# int(), its str), and hands state["is_safe"] to SafeUUID, an Enum, which writes a value that is
# none of its members out in its ValueError (repr, of a list of two references to a list of
# two ..., 2**40 lists from some hundred bytes).
_UUID_SAFETY = frozenset(member.value for member in uuid.SafeUUID)
_SETS_STATE: dict[str, dict[str, Callable[[object], bool]]] = {
    "uuid.UUID": {
        "int": lambda value: type(value) is int and 0 <= value < 1 << 128,
        "is_safe": lambda value: type(value) in (int, type(None)) and value in _UUID_SAFETY,
    },
}
_STATE_REQUIRED = {"uuid.UUID": frozenset({"int"})}


def state_refusal(name: str, state: tuple[Any, ...], shared: bool) -> str | None:
    """Why BUILD may not give an object of default-set class `name` this state, as the pass
    describes it (None if it may, and for a class without __setstate__ of its own): the state
    must be a dict the text writes itself, of its own literals, with the keys and values that
    pickle writes for the class, each key once, and no other record may have taken it in
    before (what is handed the dict may change it)."""
    takes = _SETS_STATE.get(name)
    if takes is None:
        return None
    why = (
        f"the pickle gives {name} a state other than pickle writes for it, which "
        f"{name}.__setstate__ would take unchecked"
    )
    if state[0] != Made.DICT or len(state) != 4 or shared:
        return why
    _, _, entries, slots = state
    if entries != len(slots) or entries % 2:
        return why
    given: dict[str, object] = {}
    for key, value in zip(slots[::2], slots[1::2], strict=True):
        if len(key) != 2 or type(key[1]) is not str or key[1] in given or key[1] not in takes:
            return why
        if value[0] != Made.LITERAL or len(value) != 2 or not takes[key[1]](value[1]):
            return why
        given[key[1]] = value[1]
    if not _STATE_REQUIRED[name] <= given.keys():
        return why
    return None


def states_refusal(plan: Plan, names: list[str | None]) -> Refusal | None:
    """Why restricted loading refuses a state that the plan's BUILDs give objects of the default
    set (state_refusal), of kind STATE; None if it refuses none. On its own, for a dry run that
    reads on past the pickle's other refusals, but would make BUILD's call too."""
    for target, state, shared in plan.states:
        maker = _maker(target, cast(list[str], names))  # a name the text computes is no class
        why = state_refusal(maker, state, shared) if maker is not None else None
        if why is not None:
            return Refusal(cast(str, maker), why, Refused.STATE)
    return None


def _target_refusal(opcode: int, made: tuple[Any, ...], names: list[str], allowed: Allowed) -> Refusal | None:
    act = _ACTS.get(opcode, "changes")
    index = _described_global(made)
    if index is not None:
        name = names[index]
        if name in allowed.names and opcode != ord("b"):
            return None  # a container that the caller allowed by name, filled as containers are
        return Refusal(
            name, f"the pickle {act} {name}, which this load did not make, and may not", Refused.CHANGE
        )
    maker = _maker(made, names)
    if maker is None:
        index = _described_global(made[1]) if made[0] == Made.CALL else None
        whose = (
            f"what {names[index]} returned" if index is not None else "an object it did not make by the rules"
        )
        return Refusal(
            names[index] if index is not None else UNKNOWN_GLOBAL,
            f"the pickle {act} {whose}, which this load did not make, and may not",
            Refused.CHANGE,
        )
    fresh = fresh_new(maker, allowed)
    if fresh is True:
        return None
    if isinstance(fresh, str):
        return Refusal(
            maker,
            f"cannot look at {maker}.__new__ here, to tell whether an object it makes is the "
            f"load's own: {fresh} (the classes to allow must import where this runs)",
            Refused.CANNOT_LOOK,
        )
    return Refusal(
        maker,
        f"the pickle {act} an object of {maker}, which this load did not make, and may not",
        Refused.CHANGE,
    )


def _call_refusal(
    opcode: int, made: tuple[Any, ...], weight: int, names: list[str], allowed: Allowed, budget: Budget
) -> Refusal | None:
    """NEWOBJ, NEWOBJ_EX, INST and OBJ need a class the text names; REDUCE of anything but a
    global needs a lookup's result (the lookup's guard decides) or what a maker allowed by name
    returned; NEWOBJ's arguments are bounded where the class's __new__ reads them."""
    callee = made[1]
    index = _described_global(callee)
    if made[0] == Made.CALL:
        inner = _described_global(callee[1]) if callee is not None and callee[0] == Made.CALL else None
        if _lookup_called(made, names) or (
            inner is not None and (names[inner] in allowed.names or names[inner] == Dill.GETATTR)
        ):
            return None  # what a lookup or _getattr hands out, their guards decided
        if inner is not None and names[inner] == Dill.LOAD_TYPE:
            return _load_type_call(made, weight, names, allowed, budget)
        return Refusal(
            names[inner] if inner is not None else UNKNOWN_GLOBAL,
            "the pickle calls "
            + (f"what {names[inner]} returned" if inner is not None else "an object it made")
            + ", which the loader cannot judge",
            Refused.CALL,
        )
    if index is None:
        maker = _described_global(callee[1]) if callee is not None and callee[0] == Made.CALL else None
        if maker is not None and (names[maker] in allowed.names or names[maker] == NAMEDTUPLE):
            # a class that a maker the caller allowed by name built, trusted whole; or the named
            # tuple class that the guard of _create_namedtuple hands out only where it is allowed
            return None
        return Refusal(UNKNOWN_GLOBAL, "the pickle makes an object of a class it does not name", Refused.CALL)
    if opcode not in (0x81, 0x92):  # INST and OBJ call the class: its guard checks at the call
        return None
    name = names[index]
    if name in _FRESH_NEW or name in SAFE_GLOBALS:
        cls = VALUE_CONSTRUCTORS.get(name)
    else:
        try:
            cls = allowed.resolve(name)
        except Exception as error:  # whatever importing the caller's module raises
            return Refusal(
                name, f"cannot look at {name} here: {type(error).__name__}: {error}", Refused.CANNOT_LOOK
            )
    if not isinstance(cls, type):
        return None  # the unpickler refuses it: NEWOBJ takes a class
    why = new_refusal(cls, made, weight, names, budget)
    if why is not None:
        return Refusal(name, f"the pickle asks for too much: {why}", Refused.SIZE)
    return None


def calls_a_lookups_result(plan: Plan, names: list[str | None]) -> bool:
    """Whether the text calls what a lookup hands out (REDUCE of getattr(owner, name)): the
    lookups' guards then refuse to hand out a class whose call reads what it is given (see
    reads_when_called), which the loader checks only where the text names the class."""
    return any(_lookup_called(made, names) for _, made in plan.calls)


def _lookup_called(made: tuple[Any, ...], names: list[str] | list[str | None]) -> bool:
    callee = made[1]
    if made[0] != Made.CALL or callee is None or callee[0] != Made.CALL:
        return False
    inner = _described_global(callee[1])
    return inner is not None and names[inner] in LOOKUPS


def reads_when_called(value: object) -> bool:
    """Whether a call of value runs a default-set constructor's reading of what it is given: one
    of them, or a class whose call runs one's (a Fraction subclass)."""
    return isinstance(value, type) and bool(inherited_readings(value))


def _load_type_call(
    call: tuple[Any, ...], weight: int, names: list[str], allowed: Allowed, budget: Budget
) -> Refusal | None:
    """A call of what dill._dill._load_type returned (how dill writes a set or frozenset below
    protocol 3): admitted for a type of SAFE_TYPES on arguments that the text writes itself,
    within the limits, or for a type whose class the caller allows (functools.partial)."""
    callee = call[1]
    named = _literal_args(callee[2])
    type_name = named[0] if named and isinstance(named[0], str) else None
    full = TYPE_NAMES.get(type_name) if type_name is not None else None
    if full is not None and full in allowed.names:
        return None
    if type_name in SAFE_TYPES:
        name = f"builtins.{type_name}"
        if name not in SHAPES:
            return None  # object, NoneType, EllipsisType, NotImplementedType: read nothing
        values = _literal_args(call[2], names)
        if values is None:
            return Refusal(
                name, f"the pickle calls {name} on what the text does not write itself", Refused.SIZE
            )
        why, items, _ = call_refusal(name, tuple(values), {})
        why = why or budget.spend(name, items) or _charged(name, weight, budget)
        return (
            None
            if why is None
            else Refusal(name, f"the pickle asks for too much: {name}: {why}", Refused.SIZE)
        )
    shown = full or f"dill._dill._load_type({type_name!r})"
    return Refusal(
        shown,
        f"the pickle calls {shown}, which is not allowed"
        + (f": to load it, decode(text, allow=[{full!r}]) or hexpickle check --allow {full}" if full else ""),
        Refused.CALL,
    )


# dill's names of types (_load_type's argument) that a caller may allow by their class's name.
TYPE_NAMES = {"PartialType": "functools.partial"}
