"""Fuzzing of hexpickle.restricted.decode, in one process, at length.

Random mutants of the tests' texts (the oracle's corpus, with the texts that the restricted
tests refuse) go through restricted.decode with a few harmless classes allowed, under an audit
hook, until the time is up. A finding is: an audit event that no restricted load may cause (a
command, a subprocess, code compiled or run, a file opened, a module imported beyond the default
set's and the allowed classes'), a change to the bindings of any loaded module or admitted class
(checked after each batch, then text by text), an exception other than ForbiddenGlobal,
pickle.UnpicklingError and ValueError, or a call past the size or time bound (an error of
memory, or a text that took longer than a second). Every finding is printed and written to the
output folder, and makes the run fail.

usage: python fuzz/fuzz_restricted.py [--seconds N] [--seed N] [--out DIR]
"""

import argparse
import contextlib
import pickle
import resource
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import oracle

from hexpickle import _policy, restricted

ALLOW = [
    "oracle.Point",
    "oracle.FrozenPoint",
    "oracle.Colour",
    "oracle.Pair",
    "oracle.Stateful",
    "zoneinfo.ZoneInfo",
]
FORBIDDEN_EVENTS = {
    "os.system",
    "subprocess.Popen",
    "exec",
    "compile",
    "open",
    "os.exec",
    "os.posix_spawn",
    "os.fork",
}
SLOW = 1.0  # seconds for one text
# What the default set and the allowed classes import the first time a value needs it: a codec,
# the time zone data that ZoneInfo reads through importlib.resources.
LAZY_IMPORTS = (*oracle.CALL_IMPORTS, "tzdata")


def bindings() -> dict[str, frozenset[tuple[str, int]]]:
    """What every loaded module's and admitted class's names are bound to, by identity."""
    spaces: dict[str, dict[str, object]] = {
        name: vars(module)
        for name, module in list(sys.modules.items())
        if isinstance(module, types.ModuleType)
    }
    for name, value in _policy.VALUE_CONSTRUCTORS.items():
        if isinstance(value, type):
            spaces[f"class {name}"] = dict(vars(value))
    for name in ALLOW:
        spaces[f"class {name}"] = dict(vars(restricted._public(name)[1]))
    # A warning that a load raises (a STRING with an invalid escape) is the process's filters' to
    # show, once per place: Python notes that in the warning's module, as in decode.
    return {
        name: frozenset(
            (key, id(value)) for key, value in list(space.items()) if key != "__warningregistry__"
        )
        for name, space in spaces.items()
    }


def decode_one(text: str, events: list[str]) -> str | None:
    """The finding of one text, or None."""
    events.clear()
    started = time.monotonic()
    try:
        restricted.decode(text, allow=ALLOW)
    except (restricted.ForbiddenGlobal, ValueError):
        pass
    except pickle.UnpicklingError as error:
        if str(error).startswith(("MemoryError", "RecursionError")):
            return f"past the size bound: {error}"
    except BaseException as error:  # whatever else leaves decode is a finding
        return f"{type(error).__module__}.{type(error).__qualname__}: {error}"
    took = time.monotonic() - started
    if took > SLOW:
        return f"past the time bound: {took:.1f} s"
    if events:
        return f"audit events: {sorted(set(events))}"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--out", type=Path, default=Path("build/fuzz-restricted"))
    args = parser.parse_args()
    pickles = {**oracle.corpus(), **{f"restricted-{n}": data for n, data in enumerate(_refused_texts())}}
    # What the texts may legitimately import is imported first: the default set and the allowed.
    import importlib.resources  # noqa: F401 - ZoneInfo's way to its data, for a zone not on disk

    for data in pickles.values():
        with contextlib.suppress(restricted.ForbiddenGlobal, pickle.UnpicklingError, ValueError):
            restricted.decode(data.hex(), allow=ALLOW)
    events: list[str] = []
    watching = [False]

    def hook(event: str, event_args: tuple) -> None:
        if not watching[0]:
            return
        if event in FORBIDDEN_EVENTS or (
            event == "import" and not str(event_args[0]).startswith(LAZY_IMPORTS)
        ):
            events.append(f"{event} {event_args[0] if event_args else ''}")

    sys.addaudithook(hook)
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    start, checked, findings, seed = time.monotonic(), 0, [], args.seed
    while time.monotonic() - start < args.seconds:
        texts = [data.hex() for data in oracle.mutants(pickles, args.batch, seed).values()]
        before = bindings()
        found = []
        watching[0] = True
        for text in texts:
            finding = decode_one(text, events)
            if finding is not None:
                found.append(f"seed {seed}: {text}: {finding}")
        watching[0] = False
        if bindings() != before:
            found += [f"seed {seed}: {text}: changed bindings" for text in _changing(texts, events)]
        findings += found
        checked += len(texts)
        print(f"seed {seed}: {len(texts)} mutants, {len(found)} findings", flush=True)
        seed += 1
    elapsed = time.monotonic() - start
    print(f"{checked} mutants from seed {args.seed} in {elapsed:.0f} s, {len(findings)} findings")
    if findings:
        args.out.mkdir(parents=True, exist_ok=True)
        report = args.out / f"findings-{args.seed}.txt"
        report.write_text("\n".join(findings) + "\n")
        print("\n".join(findings[:10]), f"\nall findings: {report}", sep="\n")
    return 1 if findings else 0


def _changing(texts: list[str], events: list[str]) -> list[str]:
    """The texts of a batch that change a binding, found one by one."""
    changing = []
    for text in texts:
        before = bindings()
        decode_one(text, events)
        if bindings() != before:
            changing.append(text)
    return changing or ["(the batch as a whole)"]


def _refused_texts() -> list[bytes]:
    """Texts that the restricted tests refuse, as seeds: what a mutant of them does is the point."""
    g, u = oracle.stack_global, oracle.unicode
    return [
        b"\x80\x04"
        + g("dill._dill", "_get_attr")
        + g("zoneinfo", "ZoneInfo")
        + u("eval")
        + b"\x86R"
        + u("1")
        + b"\x85R.",
        b"\x80\x04" + g("builtins", "getattr") + g("zoneinfo", "ZoneInfo") + u("clear_cache") + b"\x86R)R.",
        b"\x80\x04"
        + g("copyreg", "__newobj_ex__")
        + g("builtins", "tuple")
        + b"]("
        + g("builtins", "range")
        + b"K\x05\x85Re}\x87R.",
        b"\x80\x04"
        + g("copyreg", "_reconstructor")
        + g("collections", "OrderedDict")
        + g("builtins", "dict")
        + b"}("
        + u("a")
        + b"K\x01u\x87R.",
        b"\x80\x04" + g("fractions", "Fraction") + b")}" + u("numerator") + u("1e9") + b"s\x92.",
        b"\x80\x04" + g("oracle", "Colour") + b"K\x01\x85RN}" + u("_name_") + u("X") + b"s\x86b.",
    ]


if __name__ == "__main__":
    sys.exit(main())
