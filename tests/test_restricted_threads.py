"""restricted.decode changes no module's state, even for a moment: a thread polls copyreg's
tables, sys.modules and the warnings filters while other threads decode, with the interpreter
switching threads every microsecond."""

import collections
import copyreg
import datetime
import decimal
import fractions
import sys
import threading
import uuid
import warnings

import dill
import oracle
import pytest

from hexpickle.restricted import ForbiddenGlobal, decode
from hexpickle.text import hex as codec

pytestmark = pytest.mark.python

TEXTS = [
    codec.encode({"when": datetime.datetime(2026, 12, 24, 18, 0), "tags": {"a", "b"}}),
    codec.encode([decimal.Decimal("1.5"), fractions.Fraction(1, 3), uuid.UUID(int=7)]),
    codec.encode(collections.OrderedDict(a=collections.deque([1, 2]))),
    dill.dumps([range(3), bytearray(b"x")], protocol=2).hex(),
]
REFUSED = [
    (b"\x80\x02\x82\x01.").hex(),  # an extension code
    oracle.HAND_MADE["environ"].hex(),
]


def _state():
    return (
        id(copyreg._extension_cache),
        dict(copyreg._extension_cache),
        dict(copyreg._inverted_registry),
        dict(copyreg.dispatch_table),
        frozenset(sys.modules),
        id(warnings.filters),
        list(warnings.filters),
    )


def test_no_module_state_changes_while_threads_decode():
    for text in TEXTS:  # the modules of the default set that the texts use, imported first
        decode(text)
    before = _state()
    seen: list[object] = []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            now = _state()
            if now != before:
                seen.append(now)

    def work():
        for _ in range(300):
            for text in TEXTS:
                decode(text)
            for text in REFUSED:
                with pytest.raises(ForbiddenGlobal):
                    decode(text)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        poller = threading.Thread(target=poll)
        workers = [threading.Thread(target=work) for _ in range(3)]
        poller.start()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        stop.set()
        poller.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == []
    assert _state() == before
