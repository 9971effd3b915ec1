"""Time and peak memory of hexpickle.describe on large and hostile pickles.

Each case runs in a fresh interpreter that reads the pickle from a file. "time" is that of a
plain run; "peak" is the most memory that Python's allocators held during a second run, traced
by tracemalloc, beyond what they held before it (the pickle's bytes among that); "x pickle" is
that peak in units of the pickle's size. The memo case runs under the memory allowance that
`hexpickle show` gives each text.

usage: python benchmarks/describe_bench.py
"""

import os
import pickle
import platform
import subprocess
import sys
import tempfile

from hexpickle.bench import cpu_model

M = 1_000_000
GETCWD = 'b"\\x80\\x04\\x8c\\x02os\\x8c\\x06getcwd\\x93\\x94"'

# name: (expression for the pickle's bytes, what it is)
CASES = {
    "bytes": ("pickle.dumps(os.urandom(64 << 20), protocol=4)", "a 64 MiB bytes payload"),
    "ints": ("pickle.dumps(list(range(M)), protocol=4)", "a list of a million ints"),
    "marks": ('b"\\x80\\x04" + b"(" * (10 * M) + b"N."', "ten million MARKs"),
    "nesting": ('b"\\x80\\x04" + b"]" * M + b"a" * (M - 1) + b"."', "lists a million deep"),
    "memo": ('b"\\x80\\x04" + b"N\\x94" * M + b"."', "a million memo entries"),
    "calls": (f'{GETCWD} + b"h\\x00)R0" * M + b"N."', "a million calls of an imported function"),
    "setitems": (
        'b"\\x80\\x04\\x8c\\x02os\\x8c\\x07environ\\x93(" + b"K\\x01K\\x02" * M + b"u."',
        "a million item assignments",
    ),
    "objects": (f'{GETCWD} + b"(" + b"h\\x00)\\x81" * M + b"t."', "a million NEWOBJs of an imported class"),
    "memo-index": (f'{GETCWD} + b"r\\x00\\x00\\x00\\x40."', "one memo index of 2**30 (an 8 GiB memo)"),
}

CHILD = """
import sys, time, tracemalloc
from hexpickle.cli import memory_allowance, reading_allowance
from hexpickle.describe import describe_pickle
with open(sys.argv[1], "rb") as file:
    data = file.read()
with memory_allowance(reading_allowance(len(data))):
    start = time.perf_counter()
    description = describe_pickle(data)
    seconds = time.perf_counter() - start
    del description
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    description = describe_pickle(data)
    peak = tracemalloc.get_traced_memory()[1] - before
print(len(data), seconds, peak, len(description.effects), description.failure)
"""


def main() -> None:
    print(f"describe_pickle on {cpu_model()}, Python {platform.python_version()}\n")
    print("| pickle | size | time | peak | x pickle | effects | failure |")
    print("|---|---|---|---|---|---|---|")
    for expression, what in CASES.values():
        with tempfile.NamedTemporaryFile() as file:
            file.write(eval(expression, {"pickle": pickle, "os": os, "M": M}))
            file.flush()
            out = subprocess.run(
                [sys.executable, "-c", CHILD, file.name], capture_output=True, text=True, check=True
            ).stdout
        size, seconds, peak, effects, *failure = out.split(maxsplit=4)
        ratio = f"{int(peak) / int(size):.1f}" if int(size) > 1 << 20 else "-"
        print(
            f"| {what} | {int(size) / 1e6:.1f} MB | {float(seconds):.2f} s | {int(peak) / 2**20:.0f} MiB "
            f"| {ratio} | {effects} | {' '.join(failure).strip()} |",
            flush=True,
        )
    print(f"\n({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
