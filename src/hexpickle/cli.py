"""The hexpickle command: look at hex texts without unpickling them, and measure this machine."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import enum
import json
import os
import pickletools
import pkgutil
import sys
from collections.abc import Iterator

from hexpickle import __version__, kernel_set, restricted
from hexpickle._policy import Refused
from hexpickle.describe import Description, describe_pickle, pickle_bytes, reason_text, short
from hexpickle.text._layout import layout_fault

DESCRIPTION = """\
Look at hex texts made by hexpickle.text.hex.encode without unpickling them, and measure the codec
on this machine.

There is no decode or load command, on purpose: decoding a text runs whatever code its pickle
carries. Use 'hexpickle show' to see what that would be, and hexpickle.text.hex.decode in Python
for texts you trust.
"""

TEXTS_HELP = "hex texts; with none, or '-', one text per line of standard input"

# Effect lines that show prints before "and N more".
SHOWN_EFFECTS = 8

# The exit statuses of show and check, the same for the same texts; worst last.
OK, REFUSED, NOT_A_PICKLE = 0, 1, 3
STATUSES = (
    "exit status: 0 every text would be loaded by restricted.decode (or there is no text); 1 some "
    "text would be refused; 2 a usage error; 3 some text is not hex text or not a pickle, or cannot "
    "be checked (a name to --allow that does not import here, a pickle past the memory allowed)"
)

SEPARATORS = {ord(" "): "a space", ord("\t"): "a tab", ord("\n"): "a line break", ord("\r"): "a line break"}


def main(argv: list[str] | None = None) -> int:
    try:
        status = run(argv)
        sys.stdout.flush()
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`hexpickle show ... | head -1`). Python flushes standard output
        # once more at exit; pointed at /dev/null, that flush has nowhere to fail.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return status


def run(argv: list[str] | None) -> int:
    parser = argparse.ArgumentParser(
        prog="hexpickle", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--version", action="version", version=f"hexpickle {__version__} (hex kernels: {kernel_set()})"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    show = commands.add_parser(
        "show",
        help="what decoding each text would import and do",
        description="Tells, for each text, what decoding it would import and do to what it imports: "
        "a dry run of the unpickler that decode uses, in which nothing is imported or called. "
        "Effects are what decoding does to what it imports: each call, item assignment, append and "
        "state setting (BUILD), one line each. A last line says what hexpickle.restricted.decode "
        "does with the text: it is run, the value dropped (it imports only its default set of the "
        "standard library's value types and what --allow names, and calls only their constructors, "
        "within its limits).",
        epilog=STATUSES,
    )
    show.add_argument("texts", nargs="*", metavar="TEXT", help=TEXTS_HELP)
    add_allow(show)
    output = show.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true", help="one JSON object per text, with every effect")
    output.add_argument("--dis", action="store_true", help="also the opcodes, as pickletools lists them")
    show.set_defaults(run=run_show)

    check = commands.add_parser(
        "check",
        help="whether hexpickle.restricted.decode would load each text",
        description="Prints 'ok' for each text that hexpickle.restricted.decode loads (with "
        "its default set and the --allow names), else why not: each text is loaded by "
        "restricted.decode itself, the value dropped, so the two cannot disagree. With --layout, "
        "only whether each text has the layout of hex text (non-empty, even length, hex digits).",
        epilog=STATUSES,
    )
    check.add_argument("texts", nargs="*", metavar="TEXT", help=TEXTS_HELP)
    checks = check.add_mutually_exclusive_group()
    # --safe was a spelling of the default, which docs/describe.md once named: still taken, and
    # read by nothing.
    checks.add_argument("--safe", action="store_true", help=argparse.SUPPRESS)
    checks.add_argument("--layout", action="store_true", help="the hex layout only; the pickle is not read")
    add_allow(check)
    check.add_argument("--json", action="store_true", help="one JSON object per text")
    check.set_defaults(run=run_check)

    bench = commands.add_parser(
        "bench",
        help="throughput and memory of the codec on this machine",
        description="Times encode and decode next to the plain-Python way, and prints a table of "
        "ratios with their targets; progress goes to standard error, each step numbered. Ctrl-C "
        "ends the table with a line that says it was interrupted.",
    )
    bench.add_argument(
        "--quick",
        action="store_true",
        help="rough figures in about a second: small sizes only, one short round each; they may miss "
        "their targets",
    )
    bench.add_argument("--rounds", type=positive, default=None, help="interleaved rounds per figure")
    bench.add_argument("--plot", metavar="FILE", help="also draw a picture (needs matplotlib)")
    bench.set_defaults(run=run_bench)

    args = parser.parse_args(argv)
    if getattr(args, "layout", False) and args.allow:
        check.error("--allow goes with the loading check, not with --layout")
    status: int = args.run(args)
    return status


def add_allow(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--allow",
        action="append",
        default=[],
        metavar="NAME",
        help="a module.qualname (a class or function of yours) that restricted.decode is given to "
        "allow too; again for more. It is imported as python -m would import it: with the current "
        "folder first on sys.path, so run hexpickle from your application's folder",
    )


class CannotImport(Exception):
    """An --allow name that does not import here; the message says why and what to do."""


def import_allowed(names: list[str]) -> dict[str, object]:
    """The object of each --allow name, imported up front: a rule may have to look at an allowed
    class (its __new__), and a name that does not import must stop the command before any text
    is judged, not show up as a refusal. Raises CannotImport, the import error first."""
    if names:
        put_current_folder_first()
    allowed = {}
    for name in names:
        try:
            allowed[name] = pkgutil.resolve_name(name)
        except Exception as error:  # whatever importing the caller's module raises
            fix = allow_warning(name, None)
            if fix is None and isinstance(error, ModuleNotFoundError):
                fix = (
                    f"hexpickle imports the names to allow as python -m does, with the current folder "
                    f"({os.getcwd()}) first on sys.path: run it from the folder that holds "
                    f"{error.name or name.partition('.')[0]}, or put that folder on PYTHONPATH"
                )
            raise CannotImport(
                f"--allow {name}: {type(error).__name__}: {error}" + (f"; {fix}" if fix else "")
            ) from error
    return allowed


def put_current_folder_first() -> None:
    """sys.path as python -m makes it: the current folder first (unless -P or PYTHONSAFEPATH
    says not to). The installed command's sys.path starts with its script's folder instead
    (.venv/bin), where no application lives."""
    if sys.flags.safe_path:
        return
    try:
        folder = os.getcwd()
    except OSError:  # the shell's folder was removed: python -m would not find it either
        return
    if sys.path[:1] != [folder]:
        sys.path.insert(0, folder)


@contextlib.contextmanager
def memory_allowance(extra: int) -> Iterator[None]:
    """Lets the process map at most `extra` more bytes while the block runs (where the system
    has address-space limits): past that, allocations fail with MemoryError.

    The C unpickler sizes its memo by the largest index a pickle names, so that a few bytes can
    ask for gigabytes; decode has that from the unpickler, and so has a dry run of it.
    """
    try:
        import resource

        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
    except (ImportError, OSError, ValueError):
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = min(limit for limit in (mapped + extra, soft, hard) if limit != resource.RLIM_INFINITY)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def reading_allowance(size: int) -> int:
    """Memory that a dry run of a pickle of size bytes may take: its objects and effect lines
    take up to about a hundred times the bytes that make them, plus room to start with."""
    return (1 << 30) + 128 * size


def positive(argument: str) -> int:
    value = int(argument)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def texts(command: str, arguments: list[str]) -> Iterator[tuple[int, bytes, str | None]]:
    """(number, text, argument) for each text: each argument, or each non-blank line of standard
    input for none or '-' (argument None). Surrounding blanks and line breaks, which copied texts
    carry, are stripped. No text at all is nothing wrong: an empty table has no bad text."""
    number = 0
    for argument in arguments or ["-"]:
        if argument == "-":
            if sys.stdin.isatty():
                print(
                    f"hexpickle {command}: reading texts from standard input, one a line; end with Ctrl-D",
                    file=sys.stderr,
                )
            for line in sys.stdin.buffer:
                text = line.strip()
                if text:
                    number += 1
                    yield number, text, None
        else:
            number += 1
            yield number, os.fsencode(argument).strip(), argument


def text_problem(text: bytes, command: str, argument: str | None) -> str | None:
    """Why text is not hex text, worded alike for every command, with a hint where a text that
    someone typed or pasted is likely not what they meant; None for hex text."""
    fault = layout_fault(text)
    if fault is None:
        return None
    # A separator is not a hex digit: the first one is named where it is the first bad byte,
    # which the layout check found without reading further.
    if fault.first_bad is not None and text[fault.first_bad] in SEPARATORS:
        separator = SEPARATORS[text[fault.first_bad]]
        return f"{fault.message}; {separator} at byte {fault.first_bad}: texts have no separators"
    if argument is not None and os.path.isfile(argument):
        return f"{fault.message} (to read texts from a file: hexpickle {command} < FILE)"
    return fault.message


def allowed_objects(command: str, names: list[str]) -> dict[str, object] | None:
    """The object of each --allow name (import_allowed), or None, with the reason on standard
    error, where one does not import. Imported once here, they are in sys.modules for the rules
    that look at an allowed class."""
    try:
        return import_allowed(names)
    except CannotImport as error:
        print(printable(f"hexpickle {command}: cannot check: {error}"), file=sys.stderr)
        return None


def run_show(args: argparse.Namespace) -> int:
    if allowed_objects("show", args.allow) is None:
        return NOT_A_PICKLE
    status = OK
    seen: set[str] = set()
    for number, text, argument in texts("show", args.texts):
        problem = text_problem(text, "show", argument)
        description = None
        if problem is None:
            pickle = pickle_bytes(text)
            try:
                with memory_allowance(reading_allowance(len(pickle))):
                    description = describe_pickle(pickle)
            except (ValueError, MemoryError) as error:
                problem = str(error) or type(error).__name__
        if problem is not None:
            status = max(status, NOT_A_PICKLE)
            if args.json:
                print(json.dumps({"text": number, "error": problem}))
            else:
                print(printable(f"hexpickle show: text {number}: {problem}"), file=sys.stderr)
            continue
        assert description is not None
        seen.update(description.globals)
        verdict_of, _, reason = loading_verdict(pickle, args.allow, seen)
        status = max(status, {"ok": OK, "refused": REFUSED}.get(verdict_of, NOT_A_PICKLE))
        if args.json:
            fields = {name: as_json(getattr(description, name)) for name in FIELDS}
            print(json.dumps({"text": number, **fields}))
            continue
        print_description(number, description, verdict_line(verdict_of, reason))
        if args.dis:
            for line in listing(pickle):
                print(printable(f"    {line}"))
    warn_about_allow("show", args.allow, seen)
    return status


FIELDS = tuple(field.name for field in dataclasses.fields(Description))


def as_json(value: object) -> object:
    """A field of a description as show --json prints it: records as objects of their fields,
    enums by name."""
    if isinstance(value, enum.Enum):
        return value.name
    if isinstance(value, tuple) and hasattr(value, "_fields"):  # a record
        return {name: as_json(item) for name, item in zip(value._fields, value, strict=True)}
    if isinstance(value, tuple | list):
        return [as_json(item) for item in value]
    return value


def printable(text: str) -> str:
    """text with control characters, line breaks and the like escaped: names in a pickle are
    any characters, and must not move the terminal's cursor or hide a line."""
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def print_description(number: int, d: Description, verdict: str) -> None:
    print(f"text {number}: {d.size} bytes of pickle, protocol {d.protocol}")
    renamed = {imported: spelled for spelled, imported in d.renamed}
    names = ", ".join(f"{renamed[name]} → {name}" if name in renamed else name for name in d.globals)
    if "__main__.__dict__" in d.globals:
        names += " (__main__.__dict__ is the decoding program's own namespace)"
    print(printable(f"  imports: {names or 'nothing'}"))
    print(f"  effects: {d.effect_count()} ({plural(d.calls, 'call')}, {plural(d.builds, 'build')})")
    # "and 1 more lines" would take the line that the one effect takes.
    shown = d.effects if len(d.effects) <= SHOWN_EFFECTS + 1 else d.effects[:SHOWN_EFFECTS]
    for effect in shown:
        print(printable(f"    {effect.line()}"))
    if len(shown) < len(d.effects):
        print(f"    ... and {len(d.effects) - len(shown)} more lines (--json lists them all)")
    if d.ext:
        print(f"  extension codes: {', '.join(map(str, d.ext))}")
    if d.persistent_ids:
        print(f"  persistent ids: {d.persistent_ids}")
    if d.unread:
        print(f"  {d.unread} bytes after the end of the pickle, which decode never reads")
    if d.stopped_because is not None:
        print(printable(f"  the reading stops at byte {d.stopped_at}: {reason_text(d.stopped_because)}"))
    print(printable(f"  {d.sentence()}"))
    print(printable(f"  {verdict}"))


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def verdict_line(verdict_of: str, reason: str | None) -> str:
    """show's last line: what restricted.decode does with the text (see loading_verdict)."""
    if verdict_of == "ok":
        return "restricted.decode would load it: nothing is refused"
    if verdict_of == "refused":
        return f"restricted.decode would refuse: {reason}"
    return f"restricted.decode: {reason}"


def listing(pickle: bytes) -> Iterator[str]:
    """The opcodes, one a line, long arguments shortened."""
    try:
        for opcode, arg, position in pickletools.genops(pickle):
            yield f"{position:>8}: {opcode.name:<16} {'' if arg is None else short(arg)}".rstrip()
    except ValueError as error:
        yield f"(the listing stops here: {error})"


def run_check(args: argparse.Namespace) -> int:
    if allowed_objects("check", args.allow) is None:
        return NOT_A_PICKLE
    status = OK
    seen: set[str] = set()
    for number, text, argument in texts("check", args.texts):
        refused: list[str] = []
        verdict_of, reason = "ok", text_problem(text, "check", argument)
        if reason is not None:
            verdict_of = "malformed"
        elif not args.layout:
            verdict_of, refused, reason = loading_verdict(pickle_bytes(text), args.allow, seen)
        status = max(status, {"ok": OK, "refused": REFUSED}.get(verdict_of, NOT_A_PICKLE))
        if args.json:
            print(json.dumps({"text": number, "verdict": verdict_of, "refused": refused, "reason": reason}))
        elif verdict_of == "ok":
            print(f"text {number}: ok")
        elif verdict_of == "refused":
            print(printable(f"text {number}: not safe: {reason}"))
        else:
            print(printable(f"text {number}: {reason}"))
    warn_about_allow("check", args.allow, seen)
    return status


def loading_verdict(pickle: bytes, allow: list[str], seen: set[str]) -> tuple[str, list[str], str | None]:
    """("ok" | "refused" | "cannot check", the names refused, the reason): restricted.decode's
    own answer, the value dropped; the names the pickle imports join seen."""
    seen.update(restricted.imported_names(pickle))
    try:
        with memory_allowance(reading_allowance(len(pickle))):
            outcome = restricted.check(pickle, allow)
    except MemoryError:
        return "cannot check", [], "cannot check: the load ran out of memory, past check's allowance"
    if outcome.error is not None and outcome.malformed:
        return "cannot check", [], f"cannot check: malformed pickle: {outcome.error}"
    if outcome.error is not None:
        return "cannot check", [], f"cannot check: building a value fails: {outcome.error}"
    refused = outcome.refusal
    if refused is None:
        return "ok", [], None
    if refused.kind is Refused.CANNOT_LOOK:
        return "cannot check", [refused.name], f"cannot check: {refused}"
    return "refused", [refused.name], str(refused)


def warn_about_allow(command: str, names: list[str], seen: set[str]) -> None:
    for name in names:
        # A public spelling (pathlib.PurePosixPath) matches the name its class is bound to.
        if seen & restricted.allowed([name]).names:
            continue
        warning = allow_warning(name, seen)
        if warning:
            print(printable(f"hexpickle {command}: warning: --allow {name}: {warning}"), file=sys.stderr)


def allow_warning(name: str, seen: set[str] | None) -> str | None:
    """Why an --allow name cannot match anything, or None."""
    if "," in name:
        return "one name each time: --allow A --allow B"
    if ":" in name:
        return f"names are module.qualname, with a dot: {name.replace(':', '.')}"
    if "." not in name:
        return "names are module.qualname, e.g. myapp.models.Session"
    if seen is not None and name not in seen:
        return "no text here asks for it"
    return None


def run_bench(args: argparse.Namespace) -> int:
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("hexpickle bench: --plot needs matplotlib: pip install 'hexpickle[plot]'", file=sys.stderr)
            return 2
    from hexpickle import bench

    bench.run(quick=args.quick, rounds=args.rounds, plot=args.plot)
    return 0
