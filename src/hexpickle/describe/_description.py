"""describe and describe_pickle: a dry run of the pickle, and the description made of what it
found; the errors that end it told apart (the pickle's, the budget's, the dry run's own)."""

from __future__ import annotations

import contextlib
import pickle
from typing import Any

from hexpickle._plan import Shape
from hexpickle._policy import UNKNOWN_GLOBAL
from hexpickle.describe._limits import LIMITS, Limits
from hexpickle.describe._names import _DILL
from hexpickle.describe._records import Change, Reason, Why
from hexpickle.describe._render import Description, error_text
from hexpickle.describe._report import DryRunFault, Outcome, Report, Stop, from_the_bytes
from hexpickle.describe._run import _Run
from hexpickle.describe._standins import give_back
from hexpickle.restricted import pass_over, refusal_before_loading
from hexpickle.text._layout import pickle_bytes


def describe(text: str | bytes | bytearray) -> Description:
    """What decoding hex text would import and do, found without importing or calling anything.

    Raises ValueError for text that is not hex text (decode's messages) and for a pickle that
    decode's unpickler refuses before it imports anything; a later failure is the description's
    failure.
    """
    return describe_pickle(pickle_bytes(text))


def describe_pickle(data: bytes, limits: Limits = LIMITS) -> Description:
    """As describe, for the pickle's bytes themselves, within limits. Raises ValueError alone: a
    fault of the dry run's own code makes the description incomplete, with the fault as the
    reason."""
    try:
        return _described(data, limits)
    except ValueError:
        raise
    except Exception as fault:  # the reading's own fault, or memory short where it was not reading
        return _Fault(len(data), fault).description()


def _described(data: bytes, limits: Limits) -> Description:
    report = Report(len(data), limits)
    run = _Run(report, 0)
    found = pass_over(data)  # one pass for the reading's limits and for the unsafe field
    # A warning that the reading raises (a STRING with an invalid escape) is left to the
    # process's filters, as in decode: under -W error it is the reading's failure.
    try:
        outcome = run.read(data, _DILL, found)
    except Exception as fault:  # a fault of the dry run's own code, never the pickle's
        cause = fault.__cause__ if isinstance(fault, DryRunFault) and fault.__cause__ else fault
        outcome = Outcome(None, None, report.stream.tell() if report.stream is not None else 0)
        why = Reason(Why.OWN_FAULT, (error_text(cause),))
        with contextlib.suppress(Exception):  # the note is made by the code that may be at fault
            run.note(why)
        report.cannot_follow(why)
    finally:
        give_back(report.classes)
        report.give_back_decimal_context()
    if outcome.error is not None:
        _account_for_error(outcome, run, len(data))
    # The usual description, copied, and then what this one has that differs from it: copying a
    # dict costs a fraction of writing its twenty keys.
    fields = _USUAL_FIELDS.copy()
    fields["size"] = len(data)
    fields["protocol"] = data[1] if data[:1] == pickle.PROTO and len(data) > 1 else 0
    fields["globals"] = tuple(report.globals)
    fields["effects"] = tuple(report.effects)
    fields["calls"] = report.calls
    fields["builds"] = report.builds
    if outcome.error is None:
        fields["stopped_at"] = report.stopped_at
        fields["unread"] = len(data) - outcome.position if report.complete else 0
    else:
        fields["stopped_at"] = outcome.position
        fields["failure"] = error_text(outcome.error)
    if not report.complete:
        fields["complete"] = False
        fields["stopped_because"] = report.stopped_because
    if report.persistent_ids:
        fields["persistent_ids"] = report.persistent_ids
    # Most of the report's containers are empty.
    if report.renamed:
        fields["renamed"] = tuple(report.renamed)
    if report.ext:
        fields["ext"] = tuple(report.ext)
    if report.unfollowed:
        fields["unfollowed"] = tuple(report.unfollowed)
    if report.changes:
        fields["changes"] = tuple(Change._make(change) for change in report.changes)
    if report.guarded:
        fields["guarded"] = tuple(report.guarded)
    if report.lookups:
        fields["lookups"] = tuple(report.lookups)
    if report.too_large:
        fields["too_large"] = tuple(report.too_large)
    description = Description._of(fields)
    fields["unsafe"] = unsafe(data, description, found)
    return description


def unsafe(data: bytes, description: Description, found: Shape | None = None) -> tuple[str, ...]:
    """What restricted.decode would refuse with nothing allowed, the description's unsafe field:
    its own refusal before the load (the opcodes' reading, judged by the policy, of found where
    the caller has restricted's pass over data), and the calls that this reading found the
    guards would refuse at the call."""
    first = refusal_before_loading(data, found=found)
    guarded, too_large = description.guarded, description.too_large
    if not guarded and not too_large and description.complete:  # the usual description
        return () if first is None else (first.name,)
    names = [] if first is None else [first.name]
    names += [call for _, call in guarded]
    names += [refused.name for refused in too_large]
    if not description.complete:
        names.append(UNKNOWN_GLOBAL)
    return tuple(dict.fromkeys(names))


class _Fault:
    """The description of a pickle whose reading met a fault of this module's own code outside
    the reading (short of memory while the report is put together): incomplete, saying why."""

    def __init__(self, size: int, fault: BaseException) -> None:
        self.size, self.fault = size, fault

    def description(self) -> Description:
        fields = _USUAL_FIELDS.copy()
        fields["size"] = self.size
        fields["complete"] = False
        fields["globals"] = (UNKNOWN_GLOBAL,)
        fields["stopped_at"] = 0
        fields["stopped_because"] = Reason(Why.OWN_FAULT, (error_text(self.fault),))
        fields["unsafe"] = (UNKNOWN_GLOBAL,)
        return Description._of(fields)


# A complete reading that found nothing, each field as such a reading has it.
_USUAL_FIELDS: dict[str, Any] = {
    **dict.fromkeys(Description.__dataclass_fields__, ()),
    **dict.fromkeys(("calls", "builds", "persistent_ids", "unread"), 0),
    **dict.fromkeys(("stopped_at", "failure", "stopped_because"), None),
    "complete": True,
}


def _account_for_error(outcome: Outcome, run: _Run, size: int) -> None:
    """What the error that ended the reading tells: the report's end (outcome.error becomes None
    for a reading that the budget ended), or ValueError for a pickle that decode refuses before
    it imports anything."""
    report = run.report
    if isinstance(outcome.error, Stop):
        outcome.error = None if report.stopped_at is not None else outcome.error
    # Out of memory or of stack, decode might have gone on where the dry run stopped: the
    # caller's limit (or the memo's wish for gigabytes) is not the pickle's refusal.
    if isinstance(outcome.error, MemoryError | RecursionError):
        report.cannot_follow(Reason(Why.RAN_OUT, (_what_ran_out(outcome.error),)))
        report.stopped_at = outcome.position
    elif outcome.error is not None and not run.imported:
        raise ValueError(
            f"malformed pickle: {error_text(outcome.error)} "
            f"(decode stops at byte {outcome.position} of {size}, before importing anything)"
        )
    elif outcome.error is not None and not from_the_bytes(outcome.error, report):
        report.cannot_follow(Reason(Why.STAND_INS_ERROR))


def _what_ran_out(error: MemoryError | RecursionError) -> str:
    return "memory" if isinstance(error, MemoryError) else "stack"
