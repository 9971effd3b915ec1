"""Loads each text of a request on standard input, each in a fork of its own, with the real
hexpickle.text.hex.decode, with hexpickle.restricted.decode or with hexpickle.describe (a dry
run), and writes one JSON line for each: what an audit hook saw (commands, subprocesses, code
compiled or run, modules imported), what the load changed of the state that a text could reach
(copyreg's tables, an Enum's values, the ZoneInfo cache, builtins, logging's levels, the decimal
context's flags, the warnings filters and the modules' registries of warnings shown, the calls
of a codec error handler that the process registered), and how
the load ended: its error's type and message, "memory" where it ran past the memory limit,
"time" where it ran past the time limit (the alarm's, or the CPU limit's for C code that the
alarm cannot interrupt), or the signal that killed it. The oracle of
tests/test_restricted_findings.py.
"""

import builtins
import codecs
import collections
import copyreg
import decimal
import json
import logging
import os
import resource
import signal
import sys
import warnings
import zoneinfo

import dill  # noqa: F401 - imported first, so that its own imports are no text's
import oracle

from hexpickle import restricted
from hexpickle.describe import describe
from hexpickle.text import hex as codec

request = json.load(sys.stdin)
load = {
    "decode": codec.decode,
    "restricted": restricted.decode,
    "describe": lambda text, allow: describe(text),
}[request["loader"]]


# An error handler of the process's own, as an application may register one: each call of it is
# a change.
HANDLED: list[str] = []
codecs.register_error("logged", lambda error: (HANDLED.append(error.encoding), ("?", error.end))[1])


def state() -> dict[str, str]:
    """What a text could change, each as a comparable text."""
    return {
        "copyreg": repr(
            (
                sorted(copyreg._extension_cache),
                sorted(copyreg._inverted_registry),
                len(copyreg.dispatch_table),
            )
        ),
        "enum": repr(sorted(oracle.Colour._value2member_map_)),
        "zoneinfo cache": repr(zoneinfo.ZoneInfo("Europe/Paris") is PARIS),
        "builtins": repr(sorted(vars(builtins))),
        "logging": repr(sorted(logging._nameToLevel.items())),
        "counter": repr(sorted((key, id(value)) for key, value in vars(collections.Counter).items())),
        "decimal": repr(
            sorted(flag.__name__ for flag, raised in decimal.getcontext().flags.items() if raised)
        ),
        "codec error handler": repr(HANDLED),
        "warnings": repr(
            (
                len(warnings.filters),
                sorted(
                    (name, repr(vars(module)["__warningregistry__"]))
                    for name, module in list(sys.modules.items())
                    if "__warningregistry__" in getattr(module, "__dict__", {})
                ),
            )
        ),
    }


PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def run(text: str, allow: list[str]) -> dict[str, object]:
    events: list[list[str]] = []

    def hook(event: str, args: tuple) -> None:
        if event in ("os.system", "subprocess.Popen", "exec", "compile", "os.exec", "os.posix_spawn"):
            events.append([event, repr(args)[:100]])
        elif event == "import":
            events.append([event, str(args[0])])

    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (request["memory_mb"] << 20), resource.RLIM_INFINITY))
    # The alarm interrupts Python code; C code that runs on (hashing a tuple) meets the CPU limit.
    used = resource.getrusage(resource.RUSAGE_SELF)
    spent = int(used.ru_utime + used.ru_stime)
    resource.setrlimit(resource.RLIMIT_CPU, (spent + request["seconds"] + 2, resource.RLIM_INFINITY))
    before = state()
    sys.addaudithook(hook)
    signal.alarm(request["seconds"])
    ended: object
    try:
        if load is codec.decode:
            load(text)
        else:
            load(text, allow=allow)
        ended = None
    except MemoryError:
        ended = "memory"
    except TimeoutError:
        ended = "time"
    except BaseException as caught:
        ended = [f"{type(caught).__module__}.{type(caught).__qualname__}", str(caught)]
    signal.alarm(0)
    if ALARMS:
        ended = "time"
    after = state()
    changed = sorted(key for key in before if before[key] != after[key])
    return {"ended": ended, "events": events, "changed": changed}


def started(text: str, allow: list[str]) -> tuple[int, int]:
    """A fork that loads the text and writes its outcome to a pipe: (its pid, the pipe's end)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        try:
            outcome = run(text, allow)
        except TimeoutError:
            outcome = {"ended": "time", "events": [], "changed": []}
        os.write(writer, json.dumps(outcome).encode())
        os._exit(0)
    os.close(writer)
    return pid, reader


def finished(pid: int, reader: int) -> str:
    with os.fdopen(reader, "rb") as pipe:
        report = pipe.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        killed = os.WTERMSIG(status)
        ended = "time" if killed == signal.SIGXCPU else f"signal {killed}"
        report = json.dumps({"ended": ended, "events": [], "changed": []}).encode()
    return report.decode()


def alarmed(*_: object) -> None:
    # Remembered as well as raised: a loader's own code may catch what it raises (describe takes
    # it for a fault of its own, or for the error of the call it met it in) and return.
    ALARMS.append(True)
    raise TimeoutError("time")


ALARMS: list[bool] = []
signal.signal(signal.SIGALRM, alarmed)
# Two loads at a time, one a core (the rows that run to the time limit take most of the run);
# the outcomes in the request's order.
running: collections.deque[tuple[int, int]] = collections.deque()
for text, allow in request["texts"]:
    running.append(started(text, allow))
    if len(running) == 2:
        print(finished(*running.popleft()), flush=True)
while running:
    print(finished(*running.popleft()), flush=True)
