"""The oracle's child (see oracle.py): decodes each text of the request on standard input with
the real hexpickle.text.hex.decode, each in a fork of its own (a pickle may change the process:
copyreg's registry, the unpickler classes, the tables of Python 2 names), and writes what an audit
hook saw: a JSON line for each event as it happens, and one when the text is done, so that a
decode that crashes the fork (dill builds code objects from the pickle's bytes) still tells what
it did first.

It imports as little as it can, so that a module a pickle names is imported by the decode and
shows as an import event; oracle.CLOSURES starts from the same modules.
"""

import copyreg
import importlib
import io
import json
import os
import resource
import sys

import dill  # noqa: F401 - imported here, so that its own imports are not the first text's

from hexpickle.text import hex as codec

request = json.load(sys.stdin)
allowed = None if request["allowed"] is None else {tuple(name) for name in request["allowed"]}
for module, name, code in request["extensions"]:
    copyreg.add_extension(module, name, code)
sys.path[:0] = request.get("path", [])


def watched(dotted: str) -> object:
    """The object that a dotted name of the request's "watch" list names (imported here, before
    the audit hook, so that its import is no text's)."""
    module, _, rest = dotted.partition(":")
    obj = importlib.import_module(module)
    for part in rest.split(".") if rest else ():
        obj = getattr(obj, part)
    return obj


# Objects that exist before any decode, whose contents a text must not change unseen: each is
# compared, after each decode, with a copy of what it held before.
WATCHED = {name: watched(name) for name in request.get("watch", [])}


def contents(obj: object) -> object:
    return (
        dict(obj) if isinstance(obj, dict) else list(obj) if isinstance(obj, list | set) else vars(obj).copy()
    )


# A mutant may ask the unpickler's memo for gigabytes: then decode fails as it would in a
# process with less memory.
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))

sys.stdout = io.StringIO()  # what decoded code prints stays out of the report


def tell(kind: str, value: object) -> None:
    os.write(1, (json.dumps([kind, value]) + "\n").encode())


def hook(event: str, args: tuple) -> None:
    """Tells; refuses names outside the corpus and commands but the allowed ones."""
    if event == "pickle.find_class":
        tell("name", list(args))
        if allowed is not None and tuple(args) not in allowed:
            raise PermissionError(f"the oracle refuses {args}")
    elif event == "import":
        tell("import", args[0])
    elif event == "os.system":
        command = os.fsdecode(args[0])
        tell("system", command)
        if command not in request["commands"]:
            raise PermissionError(f"the oracle refuses {command!r}")
    elif event == "subprocess.Popen":
        tell("popen", repr(args[1]))
        raise PermissionError("the oracle refuses subprocesses")


sys.addaudithook(hook)
for text in request["texts"]:
    if os.fork() == 0:
        before = {name: contents(obj) for name, obj in WATCHED.items()}
        try:
            codec.decode(text)
            error = None
        except BaseException as caught:  # whatever a pickle raises is a finding
            error = f"{type(caught).__name__}: {caught}"
        for name, obj in WATCHED.items():
            if contents(obj) != before[name]:
                tell("change", name)
        tell("done", error)
        os._exit(0)
    _, status = os.wait()
    if os.WIFSIGNALED(status):
        tell("done", f"the interpreter died of signal {os.WTERMSIG(status)}")
