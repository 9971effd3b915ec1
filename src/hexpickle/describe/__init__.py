"""What decoding a hex text would do, found by a dry run of the unpickler that decode uses.

decode hands the pickle to dill.loads: the C pickle.Unpickler, reading from an io.BytesIO, with
dill's find_class. :func:`describe` runs that same C unpickler over the same kind of stream, so
that it reads every byte as decode would (frames, numbers, marks, memo, names at the protocol
reached), but with a find_class that records the name it would import and hands back a stand-in:
an object that records what the unpickler does to it (calls, item assignments, extend, add,
__setstate__) and hands back more stand-ins. Nothing that the pickle names is imported or called,
and dill is not imported. A stand-in for a known pickle loader that is given bytes the pickle
built reads those bytes too.

The package called as a function is :func:`describe`: ``from hexpickle import describe`` then
``describe(text)`` works as ``from hexpickle.describe import describe`` does.
"""

import sys
import types

from hexpickle._policy import UNKNOWN_GLOBAL
from hexpickle.describe._description import describe, describe_pickle
from hexpickle.describe._records import MEMO, REACH, Act, Change, Kind, Made, Reason, TooLarge, Why
from hexpickle.describe._render import Description, Effect, note_text, reason_text, short, too_large_text
from hexpickle.text._layout import INVALID_CHARACTERS, ODD_LENGTH, layout_error, pickle_bytes

__all__ = [
    "INVALID_CHARACTERS",
    "MEMO",
    "ODD_LENGTH",
    "REACH",
    "UNKNOWN_GLOBAL",
    "Act",
    "Change",
    "Description",
    "Effect",
    "Kind",
    "Made",
    "Reason",
    "TooLarge",
    "Why",
    "describe",
    "describe_pickle",
    "layout_error",
    "note_text",
    "pickle_bytes",
    "reason_text",
    "short",
    "too_large_text",
]


class _Package(types.ModuleType):
    """`from hexpickle import describe` gives this package, and people then call it with a text:
    called, the package is its describe function."""

    def __call__(self, text: str | bytes | bytearray) -> Description:
        return describe(text)


sys.modules[__name__].__class__ = _Package
