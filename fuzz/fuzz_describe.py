"""Differential fuzzing of hexpickle.describe against the real decode, at length.

Random mutants of the oracle's corpus (tests/oracle.py), in batches, each held against what the
real decode does in a child process, until the time is up. Every fault is printed and written
to the output folder, and makes the run fail.

usage: python fuzz/fuzz_describe.py [--seconds N] [--seed N] [--out DIR]
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import oracle


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--out", type=Path, default=Path("build/fuzz-describe"))
    args = parser.parse_args()
    pickles = oracle.corpus()
    allowed = oracle.allowed_names(pickles)
    importable = oracle.importable_modules(allowed, pickles)
    start, checked, faults = time.monotonic(), 0, []
    seed = args.seed
    while time.monotonic() - start < args.seconds:
        mutants = oracle.mutants(pickles, args.batch, seed)
        found = oracle.check(mutants, allowed, importable)
        faults += found
        checked += len(mutants)
        print(f"seed {seed}: {len(mutants)} mutants, {len(found)} faults", flush=True)
        seed += 1
    elapsed = time.monotonic() - start
    print(
        f"{checked} mutants from seed {args.seed} in {elapsed:.0f} s ({checked / elapsed:.0f} a second), "
        f"{len(faults)} faults"
    )
    if faults:
        args.out.mkdir(parents=True, exist_ok=True)
        report = args.out / f"faults-{args.seed}.txt"
        report.write_text("\n".join(faults) + "\n")
        print("\n".join(faults[:10]), f"\nall faults: {report}", sep="\n")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
