"""Time of the hexpickle command on one long line: a text it accepts next to texts it rejects.

Each line is written to a file once and fed to `hexpickle check --layout`, `hexpickle check` and
`hexpickle show` on standard input, each in a fresh process; a figure is the best of three runs,
in CPU seconds (user and system, of the command alone), with the wall time beside it. Rejecting
a line that is not hex text must not take longer than accepting a hex line of the same length.

usage: python benchmarks/cli_bench.py [MEGABYTES]   (default 100)
"""

import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from hexpickle.bench import cpu_model

COMMANDS = [("check", "--layout"), ("check",), ("show",)]
RUNS = 3


def lines(size: int) -> dict[str, bytes]:
    """name: a line of about size bytes. The hex one is a pickle of random bytes."""
    from hexpickle.text import hex as hexcodec

    valid = hexcodec.encode(os.urandom(size // 2 - 10)).encode()
    return {
        "hex text (accepted)": valid,
        "z only": b"z" * len(valid),
        "hex, last byte z": valid[:-1] + b"z",
        "hex digits, odd length": valid + b"0",
    }


def run(command: tuple[str, ...], path: Path) -> tuple[float, float]:
    """CPU seconds and wall seconds of one run of the command on the file."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with path.open("rb") as stdin:
        subprocess.run(
            [sys.executable, "-m", "hexpickle", *command],
            stdin=stdin,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=False,
        )
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def main() -> None:
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    print(f"machine: {cpu_model()}, {os.cpu_count()} cores; Python {platform.python_version()}")
    print(f"a line of {megabytes} MB on standard input; CPU seconds (wall seconds), best of {RUNS} runs\n")
    heads = [f"`hexpickle {' '.join(command)}`" for command in COMMANDS]
    print(f"| line | {' | '.join(heads)} |")
    print(f"|---|{'---|' * len(COMMANDS)}")
    with tempfile.TemporaryDirectory() as folder:
        for name, line in lines(megabytes * 1_000_000).items():
            path = Path(folder, "line")
            path.write_bytes(line + b"\n")
            cells = []
            for command in COMMANDS:
                cpu, wall = min(run(command, path) for _ in range(RUNS))
                cells.append(f"{cpu:.2f} s ({wall:.2f} s)")
            print(f"| {name} | {' | '.join(cells)} |", flush=True)


if __name__ == "__main__":
    main()
