"""The oracle's child (see oracle.py): decodes each text of the request on standard input with
the real hexpickle.text.hex.decode, and writes what an audit hook saw: a JSON line for each event
as it happens, and one when the text is done, so that a decode that crashes the interpreter
(dill builds code objects from the pickle's bytes) still tells what it did first.

It imports as little as it can, so that a module a pickle names is imported by the decode and
shows as an import event; oracle.CLOSURES starts from the same modules.
"""

import copyreg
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
# A mutant may ask the unpickler's memo for gigabytes: then decode fails as it would in a
# process with less memory.
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))

out = sys.stdout
sys.stdout = io.StringIO()  # what decoded code prints stays out of the report


def tell(kind: str, value: object) -> None:
    out.write(json.dumps([kind, value]) + "\n")
    out.flush()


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
        tell("command", command)
        if command not in request["commands"]:
            raise PermissionError(f"the oracle refuses {command!r}")
    elif event == "subprocess.Popen":
        tell("command", repr(args[1]))
        raise PermissionError("the oracle refuses subprocesses")


sys.addaudithook(hook)
for text in request["texts"]:
    try:
        codec.decode(text)
        error = None
    except BaseException as caught:  # whatever a pickle raises is a finding
        error = f"{type(caught).__name__}: {caught}"
    tell("done", error)
