"""What a dry run found and may still spend (Report), how a reading ended (Outcome), and the
errors that end one: the budget's (Stop), a modelled call's (CallRaised), the dry run's own
(DryRunFault)."""

from __future__ import annotations

import decimal
import functools
import io
from collections.abc import Callable
from typing import Any

from hexpickle._policy import UNKNOWN_GLOBAL, item_budget
from hexpickle.describe._limits import Limits
from hexpickle.describe._names import _MISSING, _MODELLED, _bound_to, _python_code, _reached
from hexpickle.describe._records import Act, Made, Reason, TooLarge, Why
from hexpickle.describe._render import Effect

# Errors that the bytes alone decide, whatever the stand-ins stand for: where the dry run meets
# one, decode meets it too. Any other error after the first import may be a stand-in's doing (a
# STACK_GLOBAL on strings that a call made, a NEWOBJ on a class that a call made), and there the
# reading cannot follow.
_BYTE_ERRORS = (
    "pickle data was truncated",
    "Ran out of input",
    "unpickling stack underflow",
    "could not find MARK",
    "invalid load key",
    "unsupported pickle protocol",
    "Memo value not found",
    "unregistered extension code",
    "A load persistent id instruction",
    "could not convert string to",
    "invalid literal for int()",
    "the STRING opcode argument must be quoted",
    "pickle stream refers to out-of-band data",
)


def from_the_bytes(error: BaseException, report: Report) -> bool:
    # Only until the pickle has done anything to a stand-in: a call may change what decides
    # them (copyreg's registry, an unpickler's persistent_load or memo).
    if id(error) in report.own_errors:  # a value of the default set, built from plain values
        return True
    # A warning is the reading's own (a STRING with an invalid escape, under -W error).
    from_the_bytes = isinstance(error, UnicodeDecodeError | Warning) or str(error).startswith(_BYTE_ERRORS)
    return from_the_bytes and not report.acted


class DryRunFault(RuntimeError):
    """A fault of the dry run's own code, which must never pass for the unpickler's error."""


def ours[**P, R](method: Callable[P, R]) -> Callable[P, R]:
    """Guards a method that the unpickler reaches through a stand-in or find_class: what it
    raises is this module's fault, not the pickle's."""

    @functools.wraps(method)
    def guarded(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return method(*args, **kwargs)
        except (DryRunFault, MemoryError, RecursionError, Stop, CallRaised):
            raise
        except Exception as error:
            raise DryRunFault(f"{method.__qualname__} failed") from error

    return guarded


class Stop(Exception):
    """Ends a reading that has spent its budget; the report says why."""


class CallRaised(Exception):
    """Carries an error that a modelled call raised, as decode's call would: the pickle's, not
    the dry run's."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


class Report:
    """What a dry run and the runs of inner pickles found, and what they may still spend."""

    # Made for every reading, so made cheaply: what starts the same for all is the class's
    # (a dataclass of these many fields takes microseconds to make, as long as a small
    # pickle's whole reading).
    calls = 0
    builds = 0
    acted = False  # whether the unpickler has done anything to a stand-in
    persistent_ids = 0
    complete = True
    stopped_at: int | None = None
    stopped_because: Reason | None = None
    stream: io.BytesIO | None = None  # what the outermost run reads

    def __init__(self, size: int, limits: Limits) -> None:
        self.size, self.limits = size, limits
        self.globals: dict[str, None] = {}  # an ordered set
        self.renamed: dict[tuple[str, str], None] = {}
        self.effects: list[Effect] = []
        self.ext: dict[int, None] = {}
        self.unfollowed: dict[str, None] = {}
        # Each change once, as its fields: a pickle may set a million items of one object.
        self.changes: dict[tuple[Made, str, Act], None] = {}
        self.guarded: dict[tuple[str, str], None] = {}
        self.too_large: list[TooLarge] = []
        self.lookups: dict[tuple[str, str], None] = {}
        self.standins: dict[tuple[int, str], object] = {}  # by depth and name
        self.classes: list[Any] = []  # the stand-ins that are classes
        self.classes_left = limits.class_stand_ins
        self.left: dict[str, int] = {}  # of the budget, each part set at its first spending
        # Names of globals that a callable this reading does not follow was handed: what they
        # name may have been rebound since, so they are no longer taken for what they were.
        self.rebound: set[str] = set()
        # What those names reach in this process, by id (kept alive so that their ids stay
        # theirs): the same module or class reached under another name is rebound too. Where a
        # name that the pickle changed reaches nothing that this process can tell, any name may
        # be bound to what it changed.
        self.rebound_objects: dict[int, object] = {}
        self.rebound_unknown = False
        # Nesting depth of the values that modelled calls built, by id, and the values
        # themselves (kept alive so that their ids stay theirs).
        self.depths: dict[int, int] = {}
        self.built: list[object] = []
        self.allowance = self.items_left = item_budget(size)
        self.reaches: dict[int, int] = {}  # of the tuples that built values hold (built_reach)
        self.hashing_left = self.allowance  # what the modelled calls may still hash (hashing_refusal)
        self.own_errors: set[int] = set()  # raised by modelled calls on plain values
        # The thread's decimal context where the reading made a Decimal, which runs in a copy of
        # it from then on: Decimals signal there where the unpickler compares them (a dict's
        # keys that share a hash, in SETITEMS). give_back_decimal_context sets it back.
        self.callers_decimal_context: decimal.Context | None = None

    def decimals_made(self) -> None:
        """The reading makes a Decimal: from now on it runs in a copy of the decimal context."""
        if self.callers_decimal_context is None:
            self.callers_decimal_context = decimal.getcontext()
            decimal.setcontext(self.callers_decimal_context.copy())

    def give_back_decimal_context(self) -> None:
        """The thread's decimal context as it was before the reading made a Decimal."""
        if self.callers_decimal_context is not None:
            decimal.setcontext(self.callers_decimal_context)
            self.callers_decimal_context = None

    def spend(self, what: str, amount: int) -> None:
        left = self.left.get(what)
        if left is None:  # the part's first spending
            left = self.limits.allowance(what, self.size)
        self.left[what] = left = left - amount
        if left < 0:
            self.cannot_follow(Reason(Why.BUDGET, (what,)))
            raise Stop(what)

    def shared_budget(self) -> dict[str, int]:
        """What is left of each part of the budget, for readings that spend it too."""
        for what in self.limits.budget:
            if what not in self.left:
                self.left[what] = self.limits.allowance(what, self.size)
        return self.left

    def cannot_follow(self, why: Reason) -> None:
        self.complete = False
        self.globals[UNKNOWN_GLOBAL] = None
        if self.stopped_because is None:
            self.stopped_because = why
        if self.stopped_at is None and self.stream is not None:
            self.stopped_at = self.stream.tell()

    def rebinds(self, name: str, changed: bool) -> None:
        """What name reaches may be bound anew from here on (changed: by the pickle itself, else
        by a callable that this reading does not follow, which is named among the unfollowed)."""
        self.rebound.add(name)
        obj = _reached(name)
        if obj is not _MISSING:
            self.rebound_objects[id(obj)] = obj
        elif changed:
            self.rebound_unknown = True

    def rebound_name(self, name: str) -> bool:
        """Whether what name is bound to may have changed: it, or a name it is under, was
        handed to a callable that this reading does not follow, or changed by the pickle, under
        this name or another that reaches the same module or class in this process."""
        if not self.rebound:
            return False
        if self.rebound_unknown or any(
            name == prefix or name.startswith(prefix + ".") for prefix in self.rebound
        ):
            return True
        objects, parts = self.rebound_objects, name.split(".")
        return any(id(_reached(".".join(parts[:cut]))) in objects for cut in range(1, len(parts) + 1))

    def follows_at_the_call(self, modelled: str) -> bool:
        """Whether a call of the modelled callable is still followed once the pickle has changed
        a global, or handed one to code this reading does not follow: its model is exact only for
        the process as it was, and Python code reads globals (of its module and others) as it
        runs."""
        return not self.rebound or not _python_code(modelled)

    def modelled(self, name: str | None) -> str | None:
        """The modelled callable that name is: itself, or what it is bound to in this process
        (found without importing anything); None for anything else."""
        if name is None or (self.rebound and self.rebound_name(name)):
            return None
        if name in _MODELLED:
            return name
        return _bound_to(name)


class Outcome:
    __slots__ = ("error", "position", "result")

    def __init__(self, result: object, error: Exception | None, position: int) -> None:
        self.result, self.error, self.position = result, error, position
