"""Throughput and peak memory of hexpickle.text.hex next to the plain-Python one-liner.

Each figure is a ratio: our time divided by the one-liner's, below 1 is faster. "hex stage"
figures time the hex conversion alone (a stand-in dill whose dumps and loads return their
argument) against bytes.hex and bytes.fromhex, and decode's hex stage against encode's on the
same payload; "with dill" figures time the whole call against dill.dumps(x).hex() and
dill.loads(bytes.fromhex(s)); "restricted" figures time hexpickle.restricted.decode, and
"describe" hexpickle.describe.describe, against decode, with real dill on both sides. Large
sizes also show our time divided by that of a plain copy of the same output size (b + b), the
limit that memory sets. Runs are interleaved and the best of several rounds is kept, so that
noise hits both sides alike.
"""

from __future__ import annotations

import dataclasses
import datetime
import gc
import os
import platform
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from hexpickle import __version__, kernel_set
from hexpickle._identity_dill import identity_dill
from hexpickle.text import hex as hexcodec

KIB, MIB = 1 << 10, 1 << 20


@dataclasses.dataclass
class Appointment:
    """A class of the caller's own, allowed by name, as restricted.decode's users store them."""

    who: str
    when: datetime.datetime


SMALL_VALUES: dict[str, object] = {
    "int 42": 42,
    "small dict": {"a": 1, "b": [1, 2, 3], "c": "hello"},
    # A dict that names a global (datetime.datetime): describe's dry run reads it.
    "dict with a datetime": {
        "when": datetime.datetime(2026, 12, 24, 18, 0),
        "tags": {"a", "b"},
        "inner": {"x": 1, "y": [1, 2]},
    },
    "dataclass with a datetime": Appointment("ada", datetime.datetime(2026, 12, 24, 18, 0)),
}
# What restricted.decode is given to allow for a payload.
ALLOW: dict[str, list[object]] = {"dataclass with a datetime": [Appointment]}

# Every figure, in the order measured: (stage, function, payload, rounds, target ratio). A payload
# is a size of random bytes or a name in SMALL_VALUES. --quick leaves out payloads over QUICK_MAX.
# decode's targets are what its one-pass kernels reach on an Intel Xeon (Sapphire Rapids) virtual
# machine with AVX-512 VBMI, 2 cores, with a margin for the noise of such a machine (a build with
# the AVX2 kernels alone measured within them there too).
# Peak memory comes first: a child's ru_maxrss starts at its parent's peak (Linux keeps it across
# exec), so the children that measure it must start while this process is still small.
FIGURES: list[tuple[str, str, int | str, int, float]] = [
    ("peak memory", "encode", 128 * MIB, 1, 1.10),
    ("peak memory", "decode", 128 * MIB, 1, 1.10),
    ("hex stage", "encode", 4 * KIB, 7, 0.40),
    ("hex stage", "decode", 4 * KIB, 7, 0.20),
    ("hex stage", "encode", MIB, 7, 0.15),
    ("hex stage", "decode", MIB, 7, 0.15),
    ("hex stage", "encode", 64 * MIB, 3, 0.65),
    ("hex stage", "decode", 64 * MIB, 3, 0.30),
    ("hex stage", "decode / encode", MIB, 7, 1.10),
    ("with dill", "encode", MIB, 7, 0.75),
    ("with dill", "decode", MIB, 7, 0.25),
    ("with dill", "encode", 32 * MIB, 3, 0.75),
    ("with dill", "decode", 32 * MIB, 3, 0.55),
    ("with dill", "encode", "int 42", 21, 1.10),
    ("with dill", "decode", "int 42", 21, 1.20),
    ("with dill", "encode", "small dict", 21, 1.10),
    ("with dill", "decode", "small dict", 21, 1.20),
    ("restricted", "decode", MIB, 7, 1.05),
    ("restricted", "decode", "small dict", 21, 1.25),
    ("restricted", "decode", "dict with a datetime", 21, 1.30),
    ("restricted", "decode", "dataclass with a datetime", 21, 1.30),
    ("describe", "describe", "dict with a datetime", 21, 2.50),
]
QUICK_MAX = MIB
QUICK_NOTE = (
    "a quick run: small sizes, one short round each; its figures are rough and may miss their"
    " targets (hexpickle bench without --quick measures them)"
)
COPY_FROM = MIB  # sizes from which the ratio to a plain copy is shown
PLOT_SIZES = [1 << k for k in range(6, 27, 2)]  # 64 B to 64 MiB

# The table's heads, a unit to a column, and what its terms mean, printed under it.
HEADS = ["figure", "payload", "ratio", "target", "hexpickle µs", "plain Python µs", "hexpickle GB/s"]
HEADER = f"| {' | '.join(HEADS)} | hexpickle / copy |"
LEGEND = (
    "ratio: what the figure's name divides: hexpickle's time by the plain-Python way's (or by the\n"
    "function named in the plain Python column), or peak memory by the output size; below 1,\n"
    'hexpickle is faster. target: the most the ratio may be ("missed" above it). µs: the best time\n'
    "of one call. GB/s: bytes of payload a second. hexpickle / copy: hexpickle's time divided by that\n"
    "of a plain copy of its output (b + b), the limit that memory speed sets; from 1 MiB."
)

# A row's name says what is divided by what; the table prints as Markdown, as in the README.
NAMES = {
    ("hex stage", "encode"): "`encode(b)` / `b.hex()`",
    ("hex stage", "decode"): "`decode(h)` / `bytes.fromhex(h)`",
    ("hex stage", "decode / encode"): "`decode(h)` / `encode(b)`",
    ("with dill", "encode"): "`encode(x)` / `dill.dumps(x).hex()`",
    ("with dill", "decode"): "`decode(s)` / `dill.loads(bytes.fromhex(s))`",
    ("restricted", "decode"): "`restricted.decode(s)` / `decode(s)`",
    ("describe", "describe"): "`describe(s)` / `decode(s)`",
    ("peak memory", "encode"): "peak memory of `encode` / output size",
    ("peak memory", "decode"): "peak memory of `decode` / output size",
}
# Rows whose divisor is hexpickle's own function, not the plain-Python way: the "plain Python"
# column names it next to its figure, so that a row pasted alone still says what it compares.
NOT_PLAIN = {
    ("hex stage", "decode / encode"): "encode",
    ("restricted", "decode"): "decode",
    ("describe", "describe"): "decode",
}


def run(quick: bool = False, rounds: int | None = None, plot: str | None = None) -> None:
    """Prints the table of FIGURES, a row as each is measured; with plot, draws the picture.
    Ctrl-C marks the table as interrupted, then raises KeyboardInterrupt again."""
    budget = 0.01 if quick else 0.05
    figures = [f for f in FIGURES if not quick or isinstance(f[2], str) or f[2] <= QUICK_MAX]
    step = Steps(len(figures) + (2 * len(PLOT_SIZES) if plot else 0))
    import dill

    print(f"machine: {cpu_model()}, {os.cpu_count()} cores; Python {platform.python_version()}; ", end="")
    print(f"dill {dill.__version__}; hex kernels: {kernel_set()}\n")
    if quick:
        print(f"{QUICK_NOTE}\n")
    print(HEADER)
    print(f"|{'---|' * (len(HEADS) + 1)}", flush=True)
    printed = met = 0
    try:
        for stage, function, payload, figure_rounds, target in figures:
            step(f"{stage}: {function}, {label(payload)}")
            if stage == "peak memory":
                ratio, ours, theirs, per_second, copy = peak_memory(function, payload), "", "", "", ""
            else:
                times = measure(stage, function, payload, rounds or (1 if quick else figure_rounds), budget)
                ratio = times["ours"] / times["theirs"]
                ours, theirs = microseconds(times["ours"]), microseconds(times["theirs"])
                if (stage, function) in NOT_PLAIN:
                    theirs += f" (`{NOT_PLAIN[stage, function]}`)"
                per_second = f"{payload / times['ours'] / 1e9:.2f}" if isinstance(payload, int) else ""
                copy = f"{times['ours'] / times['copy']:.2f}" if "copy" in times else ""
            # The verdict is that of the printed figure, so a miss never reads as on target.
            on_target = round(ratio, 2) <= target
            met += on_target
            mark = "" if on_target else " (missed)"
            # Each row as soon as it is measured: Ctrl-C keeps every figure taken before it.
            print(
                f"| {NAMES[stage, function]} | {label(payload)} | {ratio:.2f}{mark} | <= {target:.2f} "
                f"| {ours} | {theirs} | {per_second} | {copy} |",
                flush=True,
            )
            printed += 1
        rough = " (a quick run: rough figures)" if quick else ""
        print(f"\n{LEGEND}\n\n{met} of {len(figures)} figures meet their target{rough}", flush=True)
        if plot:
            draw(Path(plot), budget, step)
            print(f"picture written to {plot}")
    except KeyboardInterrupt:
        # A table cut short must not pass for the whole one.
        if printed < len(figures):
            print(f"\n{LEGEND}\n\ninterrupted after {printed} of {len(figures)} figures", flush=True)
        else:
            print("\ninterrupted: no picture written", flush=True)
        raise


def measure(stage: str, function: str, payload: int | str, rounds: int, budget: float) -> dict[str, float]:
    """Best seconds per call of ours, theirs and (for large sizes) a copy of the output size."""
    import dill

    value: Any = SMALL_VALUES[payload] if isinstance(payload, str) else os.urandom(payload)
    real_dill = sys.modules["dill"]
    if stage == "hex stage":
        sys.modules["dill"] = identity_dill()
    try:
        text = hexcodec.encode(value)
        if function == "encode":
            candidates = {
                "ours": lambda: hexcodec.encode(value),
                "theirs": (lambda: value.hex()) if stage == "hex stage" else lambda: dill.dumps(value).hex(),
            }
            output_size = len(text)
        elif function == "decode / encode":  # the two directions of the same payload
            candidates = {"ours": lambda: hexcodec.decode(text), "theirs": lambda: hexcodec.encode(value)}
            return best_times(candidates, rounds, budget)
        elif stage == "restricted":  # the allow-list's cost, with real dill on both sides
            from hexpickle import restricted

            allow = ALLOW.get(payload, []) if isinstance(payload, str) else []
            candidates = {
                "ours": lambda: restricted.decode(text, allow=allow),
                "theirs": lambda: hexcodec.decode(text),
            }
            return best_times(candidates, rounds, budget)
        elif stage == "describe":  # the dry run against the load itself
            from hexpickle.describe import describe

            candidates = {"ours": lambda: describe(text), "theirs": lambda: hexcodec.decode(text)}
            return best_times(candidates, rounds, budget)
        else:
            loads = (lambda data: data) if stage == "hex stage" else dill.loads
            candidates = {"ours": lambda: hexcodec.decode(text), "theirs": lambda: loads(bytes.fromhex(text))}
            output_size = len(text) // 2
        if isinstance(payload, int) and payload >= COPY_FROM:
            half = os.urandom(output_size // 2)
            candidates["copy"] = lambda: half + half
        return best_times(candidates, rounds, budget)
    finally:
        sys.modules["dill"] = real_dill


def best_times(candidates: dict[str, Callable[[], object]], rounds: int, budget: float) -> dict[str, float]:
    """Best time per call, in seconds, of each callable; rounds are interleaved."""
    loops = {}
    for name, function in candidates.items():
        function()  # warm up, and size the loop to about `budget` seconds a round
        start = time.perf_counter()
        function()
        loops[name] = max(1, int(budget / max(time.perf_counter() - start, 1e-7)))
    best = dict.fromkeys(candidates, float("inf"))
    for _ in range(rounds):
        for name, function in candidates.items():
            gc.disable()
            start = time.perf_counter()
            for _ in range(loops[name]):
                function()
            elapsed = (time.perf_counter() - start) / loops[name]
            gc.enable()
            best[name] = min(best[name], elapsed)
    return best


PEAK_MEMORY = """
import resource, sys
from hexpickle import __version__
from hexpickle._identity_dill import identity_dill
sys.modules["dill"] = identity_dill()
from hexpickle.text import hex

size = {size}
argument = bytes(range(256)) * (size // 256) if "{function}" == "encode" else "a5" * size
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = hex.{function}(argument)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024 / len(result))
"""


def peak_memory(function: str, size: int | str) -> float:
    """Growth of the peak resident set around one call, in units of the result's size."""
    code = PEAK_MEMORY.format(function=function, size=size)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return float(out.stdout)


def label(payload: int | str) -> str:
    if isinstance(payload, str):
        return payload
    if payload >= MIB:
        return f"{payload // MIB} MiB"
    return f"{payload // KIB} KiB" if payload >= KIB else f"{payload} B"


def microseconds(seconds: float) -> str:
    """The time of a call in µs: two decimals below 100 µs, whole ones above."""
    return f"{seconds * 1e6:.2f}" if seconds < 1e-4 else f"{seconds * 1e6:.0f}"


class Steps:
    """Progress lines on standard error, each with its number out of the run's total."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0

    def __call__(self, message: str) -> None:
        self.done += 1
        print(f"[{self.done}/{self.total}] measuring {message}", file=sys.stderr, flush=True)


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown CPU"


def draw(path: Path, budget: float, step: Callable[[str], None]) -> None:
    """Throughput against payload size, of the hex stage and of the whole call with dill."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = {
        "hex stage": "hex stage: encode vs b.hex(), decode vs bytes.fromhex(h)",
        "with dill": "whole call: vs dill.dumps(x).hex() and dill.loads(bytes.fromhex(s))",
    }
    fig, axes = plt.subplots(1, 2, figsize=(12, 5), sharey=True)
    for ax, (stage, title) in zip(axes, panels.items(), strict=True):
        names = ["encode", "one-liner encode", "decode", "one-liner decode"]
        series: dict[str, list[float]] = {name: [] for name in names}
        for size in PLOT_SIZES:
            step(f"picture, {stage}, {label(size)}")
            for function in ("encode", "decode"):
                times = measure(stage, function, size, 2, budget)
                series[function].append(size / times["ours"] / 1e9)
                series[f"one-liner {function}"].append(size / times["theirs"] / 1e9)
        styles = {"encode": "C0-o", "one-liner encode": "C0--", "decode": "C1-o", "one-liner decode": "C1--"}
        for name, values in series.items():
            ax.plot(PLOT_SIZES, values, styles[name], label=name)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(PLOT_SIZES, [label(s) for s in PLOT_SIZES], rotation=45)
        ax.set_xlabel("payload size (bytes of pickle)")
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    axes[0].set_ylabel("throughput, GB/s of pickle")
    fig.suptitle(f"hexpickle {__version__} on {cpu_model()}")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
