"""The oracle's child for hexpickle.restricted: runs the real restricted.decode on one text under
an audit hook and a memory limit, and tells on standard output, as one JSON object, how the
decode ended, what the hook saw, and what state outside the load changed.

The request on standard input: {"text": hex text, "allow": names, "memory": bytes the process
may map beyond what it has after its imports}. The hook records, and refuses (raises), commands
(os.system, subprocess.Popen, os.exec*, os.posix_spawn), code built from text (compile, exec),
imports of modules that were not imported before the decode, and opens for writing. The state
compared before and after: the namespaces of every default-set global and allowed object,
copyreg's tables, sys.modules' names, warnings' filters, __main__, os.environ, dill's settings,
decimal's context.
"""

import copyreg
import decimal
import io
import json
import os
import pkgutil
import resource
import sys
import warnings

import dill

import __main__
from hexpickle import restricted
from hexpickle._policy import SAFE_GLOBALS

request = json.load(sys.stdin)
allowed = [pkgutil.resolve_name(name) for name in request["allow"]]
watched = [pkgutil.resolve_name(name) for name in sorted(SAFE_GLOBALS)] + allowed


def held(value: object) -> object:
    """A value by its identity, and a container (a class's table) by what it holds as well."""
    if isinstance(value, dict):
        return (id(value), sorted((repr(key), id(item)) for key, item in value.items()))
    if isinstance(value, list | set):
        return (id(value), sorted(map(id, value)))
    return id(value)


def state() -> dict[str, str]:
    snapshot = {
        f"vars {getattr(obj, '__qualname__', obj)!r}": repr(
            sorted((key, held(value)) for key, value in vars(obj).items())
        )
        for obj in watched
        if hasattr(obj, "__dict__")
    }
    for name in ("dispatch_table", "_extension_registry", "_inverted_registry", "_extension_cache"):
        snapshot[f"copyreg.{name}"] = repr(sorted(getattr(copyreg, name).items(), key=repr))
    snapshot["sys.modules"] = repr(sorted(sys.modules))
    snapshot["warnings.filters"] = repr(warnings.filters)
    snapshot["__main__"] = repr(sorted((key, id(value)) for key, value in vars(__main__).items()))
    snapshot["os.environ"] = repr(sorted(os.environ.items()))
    snapshot["dill.settings"] = repr(sorted(dill.settings.items()))
    snapshot["decimal.context"] = repr(decimal.getcontext())
    return snapshot


events: list[list[str]] = []
known_modules = set(sys.modules)
COMMANDS = ("os.system", "subprocess.Popen", "os.exec", "os.posix_spawn", "os.spawn", "os.fork")


def hook(event: str, args: tuple) -> None:
    seen = None
    if event.startswith(COMMANDS) or event in ("compile", "exec"):
        seen = [event, repr(args)[:200]]
    elif event == "import" and args[0] not in known_modules:
        seen = [event, args[0]]
    elif event == "open" and isinstance(args[1], str) and set(args[1]) & set("wax+"):
        seen = [event, repr(args[0])]
    if seen is not None:
        events.append(seen)
        raise PermissionError(f"the oracle refuses {seen}")


with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(
    resource.RLIMIT_AS, (mapped + request["memory"], resource.getrlimit(resource.RLIMIT_AS)[1])
)


def decode(before: dict[str, str]) -> dict[str, object]:
    """The report; a function, so that this module's own namespace (__main__) stays as it is."""
    sys.stdout = io.StringIO()  # what decoded code prints stays out of the report
    sys.addaudithook(hook)
    try:
        restricted.decode(request["text"], allow=allowed)
        outcome, message = "loaded", ""
    except BaseException as caught:  # whatever the decode raises is reported
        outcome, message = type(caught).__name__, str(caught)[:300]
    after = state()
    changed = sorted(key for key in before.keys() | after.keys() if before.get(key) != after.get(key))
    return {"outcome": outcome, "message": message, "events": events, "changed": changed}


os.write(1, json.dumps(decode(state())).encode())
