"""The hexpickle command: look at hex texts without unpickling them, and measure this machine."""

from __future__ import annotations

import argparse
import dataclasses
import io
import json
import os
import pickletools
import sys
from collections.abc import Iterator

from hexpickle import __version__
from hexpickle.describe import describe_pickle, layout_error, pickle_bytes
from hexpickle.text import hex as hexcodec

DESCRIPTION = """\
Look at hex texts made by hexpickle.text.hex.encode without unpickling them, and measure the codec
on this machine.

There is no decode or load command, on purpose: decoding a text runs whatever code its pickle
carries. Use 'hexpickle show' to see what that would be, and hexpickle.text.hex.decode in Python
for texts you trust.
"""

TEXTS_HELP = "hex texts; with none, or '-', one text per line of standard input"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="hexpickle", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"hexpickle {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    show = commands.add_parser(
        "show",
        help="what decoding each text would import and call",
        description="Tells, for each text, what decoding it would import and call, read from its "
        "pickle's opcodes: nothing is unpickled, and no module the pickle names is imported.",
    )
    show.add_argument("texts", nargs="*", metavar="TEXT", help=TEXTS_HELP)
    output = show.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true", help="one JSON object per text")
    output.add_argument("--dis", action="store_true", help="also the full opcode listing")
    show.set_defaults(run=run_show)

    check = commands.add_parser(
        "check",
        help="whether each text has the layout of hex text",
        description="Prints 'ok' for each text of hex layout (non-empty, even length, hex digits "
        "only), else the reason; exits 1 unless all are ok. The pickle inside is not read.",
    )
    check.add_argument("texts", nargs="*", metavar="TEXT", help=TEXTS_HELP)
    check.set_defaults(run=run_check)

    bench = commands.add_parser(
        "bench",
        help="throughput and memory of the codec on this machine",
        description="Times encode and decode next to the plain-Python way, and prints a table of "
        "ratios with their targets; progress goes to standard error.",
    )
    bench.add_argument("--quick", action="store_true", help="a run of a few seconds, small sizes only")
    bench.add_argument("--rounds", type=int, default=None, help="interleaved rounds per figure")
    bench.add_argument("--plot", metavar="FILE", help="also draw a picture (needs matplotlib)")
    bench.set_defaults(run=run_bench)

    args = parser.parse_args(argv)
    status: int = args.run(args)
    return status


def texts(arguments: list[str]) -> Iterator[bytes]:
    """The texts, as bytes: each argument, or each non-blank line of standard input for none or
    '-'. Surrounding blanks and line breaks, which copied texts carry, are stripped."""
    for argument in arguments or ["-"]:
        if argument == "-":
            for line in sys.stdin.buffer:
                if line.strip():
                    yield line.strip()
        else:
            yield os.fsencode(argument).strip()


def run_show(args: argparse.Namespace) -> int:
    status = 0
    for number, text in enumerate(texts(args.texts), start=1):
        try:
            pickle = pickle_bytes(text)
            description = describe_pickle(pickle)
            listing = io.StringIO()
            if args.dis:
                pickletools.dis(pickle, out=listing)
        except ValueError as error:
            print(f"hexpickle show: text {number}: {error}", file=sys.stderr)
            status = 1
            continue
        if args.json:
            print(json.dumps(dataclasses.asdict(description)))
            continue
        d = description
        print(f"text {number}: {d.size} bytes of pickle, protocol {d.protocol}, {d.opcodes} opcodes")
        print(f"  imports: {', '.join(d.globals) or 'nothing'}")
        print(f"  calls: {d.calls}, builds (BUILD): {d.builds}")
        if d.ext:
            print(f"  extension codes: {', '.join(map(str, d.ext))}")
        if d.persistent_ids:
            print(f"  persistent ids: {d.persistent_ids}")
        print(f"  {d.sentence()}")
        if args.dis:
            print(listing.getvalue(), end="")
    return status


def run_check(args: argparse.Namespace) -> int:
    status = 0
    for text in texts(args.texts):
        if hexcodec.valid(text):
            print("ok")
        else:
            print(layout_error(text))
            status = 1
    return status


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
