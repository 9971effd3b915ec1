"""What a description holds, and how its values and effects are shown: in few characters,
in time that does not grow with their size."""

from __future__ import annotations

import datetime
import decimal
import fractions
import functools
import itertools
import reprlib
import types
import uuid
from dataclasses import dataclass
from typing import Any, NamedTuple

from hexpickle.describe._records import MEMO, REACH, Change, Kind, Reason, TooLarge, Why

# Effect lines are cut to this many characters.
EFFECT_WIDTH = 200


class Effect(NamedTuple):
    """One operation of decode's on an imported object or on what one returned, or a note of
    the reading's own (kind NOTE)."""

    kind: Kind
    #: what is acted on, as the pickle reaches it ("posix.system", "os.environ"); for a note,
    #: what it says: where the reading cannot follow, and why, or a loader's refusal or an inner
    #: pickle's failure (a record in the field an operation's target takes, so that an effect
    #: stays five fields: a large pickle's reading records millions)
    target: str | Reason
    #: the arguments as short() shows them (keyword ones as "name=value"), as many as a line
    #: shows, the last "..." where more were cut; for SETITEM, the key and the value
    arguments: tuple[str, ...] = ()
    result: str | None = None  #: for a call of a default-set constructor: the value it built
    depth: int = 0  #: 0 for the pickle itself, 1 for a pickle within it, and so on

    def line(self) -> str:
        """The effect as one line of text, indented by its depth."""
        kind, target, arguments = self.kind, self.target, ", ".join(self.arguments)
        if isinstance(target, Reason):  # a note
            text = f"({note_text(target)})"
        elif kind is Kind.SETITEM:
            text = f"{target}[{self.arguments[0]}] = {self.arguments[1]}"
        elif kind is Kind.HASH:
            text = f"hash({target})"
        elif kind is Kind.PERSISTENT_LOAD:
            text = f"persistent_load({arguments})"
        elif kind is Kind.NEW:
            text = f"{target}.__new__({', '.join([target, *self.arguments])})"
        else:
            text = f"{target}({arguments})" + (f" → {self.result}" if self.result is not None else "")
        return _cut("  " * self.depth + text, EFFECT_WIDTH)


# An Effect from a tuple of its five fields, without the Python-level __new__ of a named tuple:
# a dry run records one for each operation, a million for a large pickle.
effect_of = functools.partial(tuple.__new__, Effect)

# Why a reading stops, and the notes, as sentences: a Reason's names go into the braces in order.
_REASONS = {
    Why.BUDGET: "the reading spent its budget of {0}",
    Why.REFUSED_AT_THE_CALL: "{1}",
    Why.EXTENSION_READING_FAILS: "the reading of a pickle that may hold extension codes fails: {0}",
    Why.COMPUTED_NAME: "a global is named by strings that calls built",
    Why.PROTOCOL_UNKNOWN: "{0} is renamed below protocol 3, and the bytes may declare protocols on "
    "either side of it",
    Why.SETS_ITEM_OF_MACHINERY: "sets an item of {0}, which the unpickler reads by",
    Why.RUNS_CODE: "{0} runs code that the pickle brings",
    Why.IS_MACHINERY: "{0} is the unpickler's own machinery",
    Why.HANDED_A_PICKLE: "{0} is handed bytes that a loader would import by",
    Why.HANDED_MACHINERY: "{0} is handed {1}, which the unpickler reads by",
    Why.HANDED_A_LOADER: "{0} is handed the loader {1}",
    Why.CHANGES_MACHINERY: "{0} changes {1}, which the unpickler reads by",
    Why.CHANGES_A_BUILT_VALUE: "{0} changes a value that this load built",
    Why.LOADER_GIVEN_KEYWORDS: "{0} is given keyword arguments",
    Why.UNREADABLE_FROMLIST: "{0} is given a fromlist that this reading cannot read",
    Why.LOADS_THE_UNKNOWN: "{0} loads what this reading cannot know",
    Why.INNER_TOO_DEEP: "inner pickles too deep",
    Why.INNER_RAN_OUT: "an inner reading ran out of {0}",
    Why.INNER_FAILS_BY_STAND_INS: "an inner pickle fails where the stand-ins may be the cause",
    Why.RAN_OUT: "the reading ran out of {0}",
    Why.STAND_INS_ERROR: "an error that may be the stand-ins' doing, not the pickle's",
    Why.OWN_FAULT: "a fault of this reading's own code: {0}",
    Why.LOADER_REFUSES: "refused: {0}",
    Why.INNER_FAILS: "the inner pickle fails at byte {0}: {1}",
}
# Notes that say something of the reading without ending it.
_NOTES_ONLY = frozenset({Why.LOADER_REFUSES, Why.INNER_FAILS})


def reason_text(reason: Reason) -> str:
    """Why a reading stops, or what a note says, as a phrase."""
    if reason.why is Why.TOO_MUCH:
        return f"the pickle asks for too much: {too_large_text(TooLarge(*reason.names))}"
    return _REASONS[reason.why].format(*reason.names)


def note_text(reason: Reason) -> str:
    """A note among the effects, without its brackets."""
    if reason.why in _NOTES_ONLY:
        return reason_text(reason)
    return f"this reading cannot follow past here: {reason_text(reason)}"


def too_large_text(too_large: TooLarge) -> str:
    # The memo's and the reach's reasons, the policy's own, name what they are about.
    return too_large.why if too_large.name in (MEMO, REACH) else f"{too_large.name}: {too_large.why}"


def error_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


@dataclass(frozen=True)
class Description:
    """What decoding a text would do, as a dry run of decode's unpickler found it."""

    size: int  #: bytes of the pickle
    protocol: int  #: the protocol its first opcode (PROTO) declares, else 0
    #: every name the unpickler imports, as it imports it, first seen first; UNKNOWN_GLOBAL
    #: where the reading cannot follow further
    globals: tuple[str, ...]
    #: (as spelled, as imported) for names the unpickler renames: Python 2 names below
    #: protocol 3, dill's old module name, dill's __builtin__.__main__ (the decoding program's
    #: __main__ namespace)
    renamed: tuple[tuple[str, str], ...]
    #: every operation on an imported object or on what one returned, in order, with notes of
    #: where the reading cannot follow; those of inner pickles follow their loader's, a level
    #: deeper
    effects: tuple[Effect, ...]
    calls: int  #: calls among the effects (of imported objects, of what they returned, of methods)
    builds: int  #: __setstate__ calls among the effects (BUILD on an imported object)
    ext: tuple[int, ...]  #: extension codes resolved through copyreg's registry
    persistent_ids: int  #: persistent ids handed to the unpickler, which has no persistent_load
    complete: bool  #: False when the reading cannot follow to the end (see stopped_at)
    #: where the reading stopped early (bytes of the pickle read by then): at decode's own error,
    #: or where the dry run cannot follow; None when it reached STOP
    stopped_at: int | None
    failure: str | None  #: the unpickler's error, where decode would fail
    unread: int  #: bytes after the end of the pickle, which decode never reads
    #: every callable that decode would run and whose own code this reading does not follow,
    #: first seen first, by the name the pickle reaches it under ("code from the pickle: ..."
    #: for a class or function that dill rebuilds from the pickle)
    unfollowed: tuple[str, ...]
    #: what BUILD, item assignment, appends and attribute setters act on, other than what this
    #: load made itself: how it was made (Made.GLOBAL, NEW (by a class's __new__) or CALL), by
    #: what, the act
    changes: tuple[Change, ...]
    #: calls of dill's guarded helpers, and of _codecs.encode, with arguments that restricted
    #: loading does not admit: (the helper, the call); and of dill's _create_namedtuple, whose
    #: guard hands out only an allowed class: (the helper, the name it refuses)
    guarded: tuple[tuple[str, str], ...]
    #: (owner, attribute) of each lookup by getattr or dill's _get_attr: owner is the global it is
    #: made on, "" where it is made on anything else
    lookups: tuple[tuple[str, str], ...]
    #: calls of the default set's constructors that would build more than the text's size
    #: allows, a memo index past it (name MEMO), and a tuple reaching past it (name REACH)
    too_large: tuple[TooLarge, ...]
    stopped_because: Reason | None  #: why the reading could not follow, where it could not
    #: what hexpickle.restricted.decode would refuse with nothing allowed (hexpickle._policy)
    unsafe: tuple[str, ...]

    @classmethod
    def _of(cls, fields: dict[str, Any]) -> Description:
        """The description whose fields are this dict (every field), made at once: a frozen
        dataclass's __init__ sets each field through object.__setattr__, which for these many
        costs more than the reading of a small pickle. The dict becomes the description's own."""
        description = object.__new__(cls)
        object.__setattr__(description, "__dict__", fields)
        return description

    def effect_count(self) -> int:
        """How many effects there are, notes left out."""
        return sum(effect.kind is not Kind.NOTE for effect in self.effects)

    def lines(self) -> tuple[str, ...]:
        """The effects as lines of text, notes in brackets, those of inner pickles indented."""
        return tuple(effect.line() for effect in self.effects)

    def sentence(self) -> str:
        """One plain sentence: what decoding this text would import and do."""
        text = "decoding this text imports " + (", ".join(self.globals) or "nothing")
        count = self.effect_count()
        if count:
            text += f" and has {count} effect{'s' if count != 1 else ''}"
        if not self.complete:
            return f"{text}, and past byte {self.stopped_at} this reading cannot follow"
        if self.unfollowed:
            text += f"; it runs code this report does not look into: {', '.join(self.unfollowed)}"
        if self.failure is not None:
            text += f"; then it fails: {self.failure}"
        return text


class _Short(reprlib.Repr):
    """Arguments as effect lines show them: a few items of each container, a few levels deep,
    in time that does not grow with their size (no sorting, no conversion of a huge int). A value
    that a few bytes of pickle build may hold one list many times over, so nothing is shown by
    its own repr unless that repr is short whatever the value holds."""

    def __init__(self) -> None:
        super().__init__(
            maxlevel=2, maxtuple=4, maxlist=4, maxdict=4, maxset=4, maxfrozenset=4, maxstring=80, maxother=80
        )

    def repr_int(self, x: int, level: int) -> str:
        return repr(x) if x.bit_length() <= 128 else f"<int of {x.bit_length()} bits>"

    def repr_bytes(self, x: bytes, level: int) -> str:
        return repr(x[: self.maxstring]) + ("..." if len(x) > self.maxstring else "")

    def repr_bytearray(self, x: bytearray, level: int) -> str:
        return f"bytearray({self.repr_bytes(bytes(x[: self.maxstring + 1]), level)})"

    def repr_dict(self, x: dict[Any, Any], level: int) -> str:
        if not x:
            return "{}"
        if level <= 0:
            return "{...}"
        pairs = itertools.islice(x.items(), self.maxdict)
        text = ", ".join(f"{self.repr1(k, level - 1)}: {self.repr1(v, level - 1)}" for k, v in pairs)
        return "{" + text + (", ..." if len(x) > self.maxdict else "") + "}"

    def repr_set(self, x: set[Any], level: int) -> str:
        return self._items(x, level, "{", "}") if x else "set()"

    def repr_frozenset(self, x: frozenset[Any], level: int) -> str:
        return self._items(x, level, "frozenset({", "})") if x else "frozenset()"

    def _items(self, x: Any, level: int, left: str, right: str) -> str:
        if level <= 0:
            return f"{left}...{right}"
        items = [self.repr1(item, level - 1) for item in itertools.islice(x, self.maxset)]
        return left + ", ".join(items) + (", ..." if len(x) > self.maxset else "") + right

    # The default set's other containers, shown as the built-in ones are.
    def repr_OrderedDict(self, x: Any, level: int) -> str:
        return f"OrderedDict({self.repr_dict(x, level)})" if x else "OrderedDict()"

    def repr_Counter(self, x: Any, level: int) -> str:
        return f"Counter({self.repr_dict(x, level)})" if x else "Counter()"

    def repr_defaultdict(self, x: Any, level: int) -> str:
        return f"defaultdict({self.repr1(x.default_factory, level - 1)}, {self.repr_dict(x, level)})"

    def repr_dict_keys(self, x: Any, level: int) -> str:
        return self._items(x, level, "dict_keys([", "])")

    def repr_dict_values(self, x: Any, level: int) -> str:
        return self._items(x, level, "dict_values([", "])")

    def repr_dict_items(self, x: Any, level: int) -> str:
        return self._items(x, level, "dict_items([", "])")

    def repr_slice(self, x: slice, level: int) -> str:
        if level <= 0:
            return "slice(...)"
        parts = (self.repr1(part, level - 1) for part in (x.start, x.stop, x.step))
        return f"slice({', '.join(parts)})"

    # Stand-ins show their label.
    def repr__StandIn(self, x: Any, level: int) -> str:
        return repr(x)

    repr__StandInType = repr__StandIn

    def repr_instance(self, x: Any, level: int) -> str:
        if type(x) not in _SHORT_REPRS or not _repr_bounded(x):
            return f"<{type(x).__name__}>"
        return super().repr_instance(x, level)


_SHORT = _Short()


def short(value: Any) -> str:
    """A value as effects show it."""
    # The usual arguments, short text and bytes, as _Short shows them, without reprlib's
    # dispatch on the type's name.
    kind = type(value)
    if kind is bytes or kind is str:
        if len(value) <= _SHORT.maxstring:
            shown = repr(value)
            if len(shown) <= _SHORT.maxstring:
                return shown
    elif kind is int:
        if value.bit_length() <= 128:
            return repr(value)
    elif kind in _SHORT_REPRS and _repr_bounded(value):
        try:
            shown = repr(value)
        except Exception:  # a value whose state the pickle set (a UUID's "int" to text)
            return f"<{kind.__name__}>"
        if len(shown) <= _SHORT.maxother:
            return shown
    return _SHORT.repr(value)


# Values whose repr is short whatever they hold (or bounded by the limits of what a text may
# build: the digits of a Decimal or Fraction), which _Short shows up to maxother characters.
_SHORT_REPRS = frozenset(
    {float, complex, bool, types.NoneType, range, types.EllipsisType, types.NotImplementedType, object}
    | {datetime.date, datetime.datetime, datetime.time, datetime.timedelta, datetime.timezone}
    | {decimal.Decimal, fractions.Fraction, uuid.UUID}
)


def _plain_int(value: object) -> bool:
    return type(value) is int


# Of the values above, those whose fields a text can set (BUILD sets a Fraction's _numerator or
# a UUID's int to anything it makes, of any size): their repr writes the fields, so they are
# shown by it only while the fields hold what the repr writes in a bounded time.
_FIELDS_SHOWN: dict[type, tuple[str, ...]] = {
    fractions.Fraction: ("_numerator", "_denominator"),
    uuid.UUID: ("int",),
}


def _repr_bounded(value: object) -> bool:
    """Whether value's repr is bounded for what it holds now: its fields are plain ints (whose
    digits the interpreter's limit bounds, as a UUID's hex digits are bounded by the text's
    size)."""
    fields = _FIELDS_SHOWN.get(type(value))
    return fields is None or all(_plain_int(getattr(value, field, None)) for field in fields)


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def _cut_middle(text: str, width: int) -> str:
    """A label cut in the middle, so that the last call or method in it stays readable."""
    if len(text) <= width:
        return text
    end = (width - 3) // 2
    return text[: width - 3 - end] + "..." + text[-end:]
