"""What the tests of the database integrations (test_sqlalchemy.py, test_django.py) store: the
README's values and the like, rows changed behind the app's back, and watch(), which a child
process runs to read those rows through a column under an audit hook.
"""

from __future__ import annotations

import contextlib
import datetime
import decimal
import ipaddress
import json
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import dill
import oracle

sys.path.insert(0, str(Path(__file__).with_name("readme_app")))  # the README's myapp

from myapp.models import Session

from hexpickle.text import hex as hexcodec

# What the columns of the tests allow: the README's walkthrough class, and ipaddress's.
ALLOW = ["myapp.models.Session", ipaddress.IPv4Address]

VALUES = {
    "session": Session("ada", datetime.datetime(2026, 12, 24, 18, 0), {"admin"}),
    "settings": {"theme": "dark", "sizes": [8, 13, 21]},
    "address": ipaddress.ip_address("192.0.2.1"),
    "dated": {"when": datetime.date(2026, 12, 24)},
    "pair": [1, 2],
    "decimal": decimal.Decimal("1.25"),
    "date": datetime.date(2026, 12, 24),
    "hex-text": "00ff",  # a str that is hex text itself
    "empty-dict": {},
    # Several MB of text.
    "large": {"blob": bytes(range(256)) * 16384, "numbers": list(range(100_000))},
}

# The file that a tampered row would create in the reading process's folder.
RAN = "tampered-row-ran"


class Touches:
    """A class that no column allows: loading one runs a command."""

    def __init__(self) -> None:
        self.armed = True  # state, so that the pickle calls __setstate__

    def __setstate__(self, state: dict[str, Any]) -> None:
        os.system(f"touch {RAN}")


# Rows changed behind the app's back, and the name that the column refuses for each.
TAMPERED = {
    "command": ((b"\x80\x04" + oracle.call_system(f"touch {RAN}") + b"N.").hex(), "posix.system"),
    "lambda": (
        dill.dumps(eval(f"lambda: __import__('os').system('touch {RAN}')", {})).hex(),
        "dill._dill._create_function",
    ),
    "class-not-allowed": (dill.dumps(Touches()).hex(), f"{__name__}.Touches"),
}

# What the audit hook records: running commands, building or running code, looking up globals.
RUNS = ("os.system", "subprocess.Popen", "os.exec", "os.posix_spawn", "os.spawn", "os.fork")
WATCHED = (*RUNS, "exec", "compile", "code.__new__", "pickle.find_class")


def watch(read: Callable[[str], Any]) -> None:
    """Reads each tampered row by its name with read(name) under an audit hook, then decodes its
    text with the plain hexcodec.decode (as a pickle column reads), which shows that the hook
    sees what the row would do; prints, as JSON, for each row: what read raised and the events
    that each saw. The hook refuses every command after recording it."""
    seen: list[str] = []

    def hook(event: str, args: tuple[Any, ...]) -> None:
        if event in WATCHED:
            seen.append(f"{event} {args[0]}.{args[1]}" if event == "pickle.find_class" else event)
        if event in RUNS:
            raise PermissionError(f"the test refuses {event}")

    sys.addaudithook(hook)
    report = {}
    for name, (text, _) in TAMPERED.items():
        seen.clear()
        try:
            read(name)
            error = None
        except Exception as caught:
            error = [type(caught).__name__, getattr(caught, "name", None), getattr(caught, "column", None)]
        through_column = list(seen)
        seen.clear()
        with contextlib.suppress(Exception):  # the hook's refusal
            hexcodec.decode(text)
        report[name] = {"error": error, "column": through_column, "plain": list(seen)}
    print(json.dumps(report))


def check_report(output: str, column: str, workdir: Path) -> None:
    """That each tampered row was refused through the column with nothing looked up or run,
    where the plain decode would have run code, and that no file was made."""
    report = json.loads(output)
    assert set(report) == set(TAMPERED)
    for name, (_, refused) in TAMPERED.items():
        seen = report[name]
        assert seen["error"] == ["RefusedValue", refused, column], name
        assert seen["column"] == [], name
        assert {"os.system", "code.__new__"} & set(seen["plain"]), name
    assert not (workdir / RAN).exists()
