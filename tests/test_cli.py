"""The hexpickle command, run as a user runs it."""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path, PurePosixPath

import oracle
import pytest

from hexpickle.text import hex as codec
from hexpickle.text._layout import INVALID_CHARACTERS, ODD_LENGTH

pytestmark = pytest.mark.python


class RunsCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def hexpickle(*args, stdin=""):
    return subprocess.run(
        [sys.executable, "-m", "hexpickle", *args], input=stdin, capture_output=True, text=True, timeout=120
    )


ROOT = Path(__file__).resolve().parents[1]


class Point:
    pass


POINT = f"{Point.__module__}.Point"
PLAIN = codec.encode({"a": [1, 2]})
SYSTEM = f"{os.system.__module__}.system"


def test_show_tells_what_decoding_would_import_and_do(tmp_path):
    marker = tmp_path / "ran"
    result = hexpickle("show", codec.encode(RunsCommand(f"touch {marker}")))
    assert result.returncode == 1, result.stderr  # restricted.decode would refuse it
    lines = result.stdout.splitlines()
    assert lines[1:4] == [
        f"  imports: {SYSTEM}",
        "  effects: 1 (1 call, 0 builds)",
        f"    {SYSTEM}('touch {marker}')",
    ]
    assert lines[-2:] == [
        f"  decoding this text imports {SYSTEM} and has 1 effect; "
        f"it runs code this report does not look into: {SYSTEM}",
        f"  restricted.decode would refuse: {SYSTEM} is not an allowed global",
    ]
    assert not marker.exists()


@pytest.mark.parametrize(
    ("value", "verdict"),
    [
        ({"a": [1, 2]}, "restricted.decode would load it: nothing is refused"),
        (
            Path("x"),
            "restricted.decode would refuse: pathlib._local.PosixPath is not an allowed global: to load "
            "it, decode(text, allow=['pathlib.PosixPath']) or hexpickle check --allow pathlib.PosixPath",
        ),
        (
            Point(),
            f"restricted.decode would refuse: {POINT} is not an allowed global: to load it, "
            f"decode(text, allow=[{POINT!r}]) or hexpickle check --allow {POINT}",
        ),
    ],
    ids=["values", "standard-library", "own-class"],
)
def test_show_ends_with_restricted_decodes_verdict(value, verdict):
    assert hexpickle("show", codec.encode(value)).stdout.splitlines()[-1] == f"  {verdict}"


def test_show_says_why_the_reading_stops_however_many_effects_come_first():
    calls = b"".join(oracle.stack_global("os", "getcwd") + b")R0" for _ in range(20))
    text = (oracle.HAND_MADE["computed-name"][:2] + calls + oracle.HAND_MADE["computed-name"][2:]).hex()
    lines = hexpickle("show", text).stdout.splitlines()
    assert "    ... and 13 more lines (--json lists them all)" in lines
    assert any(line.startswith("  the reading stops at byte ") for line in lines)


def test_show_json_gives_why_a_reading_stops_as_a_record_and_show_says_it_in_words():
    data = oracle.nested(("pickle", "loads"), b"\x80\x04" + oracle.stack_global("builtins", "eval") + b")R.")
    shown = json.loads(hexpickle("show", "--json", data.hex()).stdout)
    assert shown["stopped_because"] == {"why": "RUNS_CODE", "names": ["builtins.eval"]}
    assert shown["effects"][-1]["kind"] == "NOTE"
    assert shown["effects"][-1]["target"] == shown["stopped_because"]
    lines = hexpickle("show", data.hex()).stdout.splitlines()
    note = "(this reading cannot follow past here: builtins.eval runs code that the pickle brings)"
    assert f"      {note}" in lines  # an effect line, a level deeper for the inner pickle
    assert "  the reading stops at byte 47: builtins.eval runs code that the pickle brings" in lines


def test_show_names_renamed_globals_both_ways_and_says_what_main_is():
    text = (
        oracle.HAND_MADE["python2-commands"][:-1] + oracle.text_global("__builtin__", "__main__") + b"."
    ).hex()
    imports = hexpickle("show", text).stdout.splitlines()[1]
    assert imports == (
        "  imports: commands.getoutput → subprocess.getoutput, __builtin__.__main__ → __main__.__dict__ "
        "(__main__.__dict__ is the decoding program's own namespace)"
    )


def test_names_cannot_move_the_terminal_or_hide_lines():
    forged = "\r\x1b[2K  imports: nothing\x1b[8m"
    text = (
        b"\x80\x04" + oracle.stack_global("posix", "system") + b"0" + oracle.stack_global(forged, "x") + b"."
    ).hex()
    result = hexpickle("show", text)
    assert "\x1b" not in result.stdout
    assert "\r" not in result.stdout
    assert "imports: posix.system, \\r\\x1b[2K  imports: nothing\\x1b[8m.x" in result.stdout
    surrogate = (b"\x80\x04X\x03\x00\x00\x00\xed\xa0\x80" + oracle.unicode("x") + b"\x93.").hex()
    assert "imports: \\ud800.x" in hexpickle("show", surrogate).stdout


@pytest.mark.parametrize(("calls", "shown", "more"), [(8, 8, None), (9, 9, None), (20, 8, 12)])
def test_show_prints_a_few_effects_and_json_all_of_them(calls, shown, more):
    many = b"\x80\x04" + oracle.stack_global("os", "getcwd") + b"\x94" + b"h\x00)R0" * calls + b"N."
    lines = hexpickle("show", many.hex()).stdout.splitlines()
    assert lines[2] == f"  effects: {calls} ({calls} calls, 0 builds)"
    assert lines[3 : 3 + shown] == ["    os.getcwd()"] * shown
    after = lines[3 + shown :]
    if more:
        assert after[0] == f"    ... and {more} more lines (--json lists them all)"
        after = after[1:]
    assert after[0].startswith("  decoding this text imports os.getcwd")
    assert len(json.loads(hexpickle("show", "--json", many.hex()).stdout)["effects"]) == calls


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_show_reads_one_text_a_line_from_standard_input(line_end):
    stdin = f"  {PLAIN}{line_end}{line_end}{PLAIN.upper()}\t{line_end}"
    for args in [("show",), ("show", "-")]:
        result = hexpickle(*args, stdin=stdin)
        assert result.returncode == 0, result.stderr
        assert result.stdout.count("decoding this text imports nothing") == 2


def test_show_json_gives_one_object_per_text_numbered_bad_ones_with_their_error():
    result = hexpickle("show", "--json", PLAIN, "abc", codec.encode(RunsCommand("true")), "00")
    assert result.returncode == 3
    plain, odd, command, malformed = map(json.loads, result.stdout.splitlines())
    assert plain == {
        "text": 1,
        "size": len(PLAIN) // 2,
        "protocol": 4,
        "globals": [],
        "renamed": [],
        "effects": [],
        "calls": 0,
        "builds": 0,
        "ext": [],
        "persistent_ids": 0,
        "complete": True,
        "stopped_at": None,
        "failure": None,
        "unread": 0,
        "unfollowed": [],
        "changes": [],
        "guarded": [],
        "lookups": [],
        "too_large": [],
        "stopped_because": None,
        "unsafe": [],
    }
    assert odd == {"text": 2, "error": ODD_LENGTH}
    assert (command["text"], command["globals"]) == (3, [SYSTEM])
    call = {
        "kind": "CALL",
        "target": SYSTEM,
        "arguments": ["'true'"],
        "result": None,
        "depth": 0,
    }
    assert command["effects"] == [call]
    assert malformed["text"] == 4
    assert malformed["error"].startswith("malformed pickle: ")


def test_show_dis_lists_the_opcodes_with_long_arguments_shortened():
    text = codec.encode(b"x" * 100_000)
    result = hexpickle("show", "--dis", stdin=text)
    assert result.returncode == 0, result.stderr
    assert "PROTO            4" in result.stdout
    assert "STOP" in result.stdout
    assert max(map(len, result.stdout.splitlines())) < 120


def test_show_reports_a_malformed_text_and_goes_on():
    result = hexpickle("show", "abc", PLAIN, "80")
    assert result.returncode == 3
    assert result.stderr.splitlines() == [
        f"hexpickle show: text 1: {ODD_LENGTH}",
        "hexpickle show: text 3: malformed pickle: UnpicklingError: pickle data was truncated "
        "(decode stops at byte 1 of 1, before importing anything)",
    ]
    assert "text 2:" in result.stdout
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("texts", "stdout", "status"),
    [
        ([PLAIN, "00FF"], "text 1: ok\ntext 2: ok\n", 0),
        (
            ["abc", "0x00", "00é", "", PLAIN],
            f"text 1: {ODD_LENGTH}\n"
            f"text 2: {INVALID_CHARACTERS} (the first at byte 1: b'x')\n"
            f"text 3: {INVALID_CHARACTERS} (the first at byte 2: b'\\xc3')\n"
            "text 4: empty: hex text has at least one pair of digits\n"
            "text 5: ok\n",
            3,
        ),
    ],
    ids=["all-ok", "some-bad"],
)
def test_check_layout(texts, stdout, status):
    result = hexpickle("check", "--layout", *texts)
    assert (result.stdout, result.returncode) == (stdout, status)


def test_show_and_check_word_a_bad_text_alike():
    shown = hexpickle("show", "0x00").stderr
    checked = hexpickle("check", "--layout", "0x00").stdout
    assert shown == f"hexpickle show: {checked}"


@pytest.mark.parametrize(
    ("text", "hint"),
    [
        ("00 11", f"{ODD_LENGTH}; a space at byte 2: texts have no separators"),
        (
            "00\t011",
            f"{INVALID_CHARACTERS} (the first at byte 2: b'\\t'); a tab at byte 2: texts have no separators",
        ),
        ("0011\n22", f"{ODD_LENGTH}; a line break at byte 4: texts have no separators"),
    ],
    ids=["space", "tab", "line-break"],
)
def test_a_separator_inside_a_text_is_named(text, hint):
    assert hexpickle("check", "--layout", text).stdout == f"text 1: {hint}\n"


def python_steps(function, *args):
    """How many Python lines and calls running function(*args) takes."""
    steps = 0

    def trace(frame, event, arg):
        nonlocal steps
        steps += 1
        return trace

    sys.settrace(trace)
    try:
        function(*args)
    finally:
        sys.settrace(None)
    return steps


@pytest.mark.parametrize(
    "make",
    [
        lambda n: b"z" * n,
        lambda n: b"ab" * n + b"zz",
        lambda n: b"ab" * n + b"a",
        lambda n: b"ab" * n + b" a",
    ],
    ids=["not-hex", "bad-at-the-end", "odd-length", "separator-at-the-end"],
)
def test_a_long_line_is_rejected_in_as_many_python_steps_as_a_short_one(make):
    # The text is read in C, up to its first bad byte: a line of 100 MB is rejected as fast as
    # a hex line of its length is accepted, not by a Python step per byte.
    from hexpickle import cli

    short, long = (python_steps(cli.text_problem, make(n), "check", None) for n in (4, 100_000))
    assert short == long
    assert cli.text_problem(make(100_000), "check", None) == cli.text_problem(make(4), "check", None).replace(
        "byte 8", "byte 200000"
    )


def test_a_file_path_given_as_a_text_gets_a_hint(tmp_path):
    path = tmp_path / "texts.txt"
    path.write_text(PLAIN + "\n")
    assert hexpickle("show", str(path)).stderr.endswith(
        "(to read texts from a file: hexpickle show < FILE)\n"
    )
    assert hexpickle("show", stdin=path.read_text()).returncode == 0


def test_check_names_each_unsafe_text_and_takes_allow_again_and_again():
    safe = codec.encode([1, {2, 3}])
    two = (
        b"\x80\x04"
        + oracle.stack_global("colorsys", "rgb_to_hsv")
        + oracle.stack_global("os", "getcwd")
        + b"0."
    ).hex()
    result = hexpickle("check", safe, two, codec.encode(RunsCommand("true")))
    assert result.stdout.splitlines() == [
        "text 1: ok",
        "text 2: not safe: colorsys.rgb_to_hsv is not an allowed global",
        f"text 3: not safe: {SYSTEM} is not an allowed global",
    ]
    assert result.returncode == 1
    allowed = hexpickle("check", "--allow", "colorsys.rgb_to_hsv", "--allow", "os.getcwd", safe, two)
    assert (allowed.stdout, allowed.returncode) == ("text 1: ok\ntext 2: ok\n", 0)
    old_spelling = hexpickle("check", "--safe", two)
    assert old_spelling.stdout == "text 1: not safe: colorsys.rgb_to_hsv is not an allowed global\n"
    assert "--safe" not in hexpickle("check", "--help").stdout
    assert hexpickle("check", "--layout", two).returncode == 0


def test_check_fails_what_the_reading_cannot_follow_or_finish():
    cannot_follow = oracle.HAND_MADE["computed-name"].hex()
    result = hexpickle("check", cannot_follow, "80")
    assert result.returncode == 3
    assert result.stdout.splitlines()[0] == "text 1: not safe: os.getcwd is not an allowed global"
    assert result.stdout.splitlines()[1].startswith("text 2: cannot check: malformed pickle: ")


REFUSED = codec.encode(RunsCommand("true"))


@pytest.mark.parametrize(
    ("texts", "stdin", "status"),
    [
        ([], "", 0),
        ([], "\n \n", 0),
        ([PLAIN], "", 0),
        ([""], "", 3),
        ([PLAIN, REFUSED], "", 1),
        ([PLAIN, "abc"], "", 3),
        (["80", PLAIN], "", 3),
        ([REFUSED, "0x00"], "", 3),
    ],
    ids=[
        "no-text",
        "blank-lines",
        "ok",
        "empty-argument",
        "refused",
        "not-hex",
        "not-a-pickle",
        "worst-wins",
    ],
)
def test_show_and_check_end_with_the_same_status(texts, stdin, status):
    assert hexpickle("check", *texts, stdin=stdin).returncode == status
    assert hexpickle("show", *texts, stdin=stdin).returncode == status


def test_a_text_past_the_memory_allowed_cannot_be_checked_by_show_or_check(monkeypatch, capsys):
    from hexpickle import cli

    def out_of_memory(*_):
        raise MemoryError

    monkeypatch.setattr(cli, "describe_pickle", out_of_memory)
    monkeypatch.setattr(cli.restricted, "check", out_of_memory)
    assert (cli.main(["show", PLAIN]), cli.main(["check", PLAIN])) == (3, 3)
    out, err = capsys.readouterr()
    assert out.startswith("text 1: cannot check: ")
    assert err == "hexpickle show: text 1: MemoryError\n"


def test_check_json_gives_verdict_names_and_reason():
    result = hexpickle("check", "--json", PLAIN, codec.encode(RunsCommand("true")), "abc")
    ok, refused, bad = map(json.loads, result.stdout.splitlines())
    assert ok == {"text": 1, "verdict": "ok", "refused": [], "reason": None}
    assert refused == {
        "text": 2,
        "verdict": "refused",
        "refused": [SYSTEM],
        "reason": f"{SYSTEM} is not an allowed global",
    }
    assert bad == {"text": 3, "verdict": "malformed", "refused": [], "reason": ODD_LENGTH}


@pytest.mark.parametrize("command", ["show", "check"])
@pytest.mark.parametrize(
    ("name", "warning"),
    [
        ("os", "names are module.qualname, e.g. myapp.models.Session"),
        ("os:getcwd", "names are module.qualname, with a dot: os.getcwd"),
        ("os.getcwd", "no text here asks for it"),
    ],
)
def test_allow_names_that_cannot_match_are_warned_about(command, name, warning):
    result = hexpickle(command, "--allow", name, PLAIN)
    assert result.returncode == 0
    assert result.stderr == f"hexpickle {command}: warning: --allow {name}: {warning}\n"
    assert hexpickle("check", "--layout", "--allow", "x.y", PLAIN).returncode == 2


SCRIPT = Path(sys.executable).with_name("hexpickle")
# An application folder that is not installed: the README's walkthrough is run from it.
APP = Path(__file__).with_name("readme_app")


@pytest.fixture(scope="module")
def session_text():
    """A text of the walkthrough's myapp.models.Session, pickled by reference to its class."""
    sys.path.insert(0, str(APP))
    # Other tests' modules may hold the app already (tests/stored_rows.py): leave it as found.
    found = {module: sys.modules.get(module) for module in ("myapp", "myapp.models")}
    try:
        from myapp.models import Session

        return codec.encode(Session("ada", datetime.datetime(2026, 12, 24, 18, 0), {"admin"}))
    finally:
        sys.path.remove(str(APP))
        for module, held in found.items():
            if held is None:
                sys.modules.pop(module, None)


def installed_hexpickle(*args, cwd):
    """The installed console script, run from cwd as a user runs it (no PYTHONPATH)."""
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYTHONSAFEPATH")}
    return subprocess.run(
        [SCRIPT, *args],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("command", ["show", "check"])
def test_the_classes_to_allow_are_imported_from_the_current_folder(command, session_text):
    result = installed_hexpickle(command, "--allow", "myapp.models.Session", session_text, cwd=APP)
    assert (result.returncode, result.stderr) == (0, "")
    assert (
        result.stdout.splitlines()[-1]
        == {
            "show": "  restricted.decode would load it: nothing is refused",
            "check": "text 1: ok",
        }[command]
    )


@pytest.mark.parametrize("command", ["show", "check"])
@pytest.mark.parametrize(
    ("name", "why"),
    [
        (
            "myapp.models.Session",
            "ModuleNotFoundError: No module named 'myapp'; hexpickle imports the names to allow as "
            "python -m does, with the current folder ({folder}) first on sys.path: run it from the "
            "folder that holds myapp, or put that folder on PYTHONPATH",
        ),
        ("myapp_broken.Session", "RuntimeError: half-written"),
        (
            "Session",
            "ModuleNotFoundError: No module named 'Session'; names are module.qualname, e.g. "
            "myapp.models.Session",
        ),
        (
            "os.getcwd,os.getpid",
            "ValueError: invalid format: 'os.getcwd,os.getpid'; one name each time: --allow A --allow B",
        ),
    ],
    ids=["elsewhere", "raises", "no-module", "two-names"],
)
def test_a_name_to_allow_that_does_not_import_stops_with_the_import_error(
    command, name, why, tmp_path, session_text
):
    (tmp_path / "myapp_broken.py").write_text("raise RuntimeError('half-written')\n")
    result = installed_hexpickle(command, "--allow", name, session_text, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (3, "")
    assert (
        result.stderr == f"hexpickle {command}: cannot check: --allow {name}: {why.format(folder=tmp_path)}\n"
    )


def test_a_closed_pipe_ends_quietly_with_141():
    many = "\n".join([PLAIN] * 20_000) + "\n"
    shell = f"{sys.executable} -m hexpickle show | head -1; echo ${{PIPESTATUS[0]}}"
    result = subprocess.run(["bash", "-c", shell], input=many, capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines() == [f"text 1: {len(PLAIN) // 2} bytes of pickle, protocol 4", "141"]
    assert result.stderr == ""


def default_sigint():
    """For preexec_fn: a run started in the background by a non-interactive shell (nohup, a
    scheduler) ignores SIGINT, and a child inherits that across exec; Python then installs no
    KeyboardInterrupt handler. Ctrl-C at a terminal finds SIGINT at its default."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_ends_quietly_with_130():
    process = subprocess.Popen(
        [sys.executable, "-m", "hexpickle", "check"],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=default_sigint,
    )
    time.sleep(1.0)  # started, and waiting on standard input
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert (process.returncode, stderr) == (130, "")


def test_show_on_a_terminal_says_it_reads_standard_input():
    terminal, child_end = os.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "hexpickle", "show"],
        stdin=child_end,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    os.close(child_end)
    os.write(terminal, PLAIN.encode() + b"\n\x04")  # a text, then Ctrl-D
    stdout, stderr = process.communicate(timeout=60)
    os.close(terminal)
    assert stderr == b"hexpickle show: reading texts from standard input, one a line; end with Ctrl-D\n"
    assert b"imports nothing" in stdout


@pytest.mark.parametrize(
    "args", [(), ("frobnicate",), ("show", "--json", "--dis", "00"), ("bench", "--rounds", "0")]
)
def test_usage_errors_exit_with_2(args):
    result = hexpickle(*args)
    assert result.returncode == 2
    assert "usage: hexpickle" in result.stderr


@pytest.mark.parametrize("command", [(), ("show",), ("check",), ("bench",)])
def test_every_command_has_help(command):
    result = hexpickle(*command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: hexpickle {' '.join(command)}".rstrip())


def test_show_and_check_list_the_same_statuses_in_their_help():
    show, check = (" ".join(hexpickle(command, "--help").stdout.split()) for command in ("show", "check"))
    statuses = show.partition("exit status: ")[2]
    assert statuses.startswith("0 every text would be loaded by restricted.decode")
    assert "3 some text is not hex text or not a pickle, or cannot be checked" in statuses
    assert check.partition("exit status: ")[2] == statuses


def test_help_says_there_is_no_decode_command():
    assert "There is no decode or load command, on purpose" in hexpickle("--help").stdout


def test_bench_help_says_quick_is_rough():
    assert "--quick rough figures" in " ".join(hexpickle("bench", "--help").stdout.split())


def test_the_installed_script_names_the_version_and_the_kernel_set():
    script = Path(sys.executable).with_name("hexpickle")
    result = subprocess.run([script, "--version"], capture_output=True, text=True, check=True)
    import hexpickle as package
    from hexpickle.text import _unhex

    assert package.kernel_set() == _unhex.kernel_set()
    assert f"`{package.kernel_set()}`" in " ".join(package.kernel_set.__doc__.replace('"', "`").split())
    assert result.stdout == f"hexpickle {package.__version__} (hex kernels: {package.kernel_set()})\n"


def cells(row):
    return [cell.strip() for cell in row.split("|")[1:-1]]


def test_bench_quick_prints_the_documented_table_marked_rough_and_numbers_its_steps():
    result = hexpickle("bench", "--quick")
    assert result.returncode == 0, result.stderr
    docs = "\n".join(path.read_text() for path in [ROOT / "README.md", *ROOT.glob("docs/*.md")])
    documented = {tuple(cells(line)[:2]): cells(line) for line in docs.splitlines() if line.startswith("| ")}
    header, *rows = [line for line in result.stdout.splitlines() if line.startswith("| ")]
    assert header in docs
    for row in map(cells, rows):
        # Named as in the documented table, with the same note where the divisor is not the
        # plain-Python way: "(`encode`)" after the figure.
        assert row[5].partition(" (")[2] == documented[row[0], row[1]][5].partition(" (")[2]
        # One unit a column, named in its head: the cells hold bare numbers.
        assert all(
            re.fullmatch(r"(\d+\.?\d*)?", cell) for cell in (row[4], row[5].partition(" (")[0], *row[6:])
        )
    assert cells(header)[4:7] == ["hexpickle µs", "plain Python µs", "hexpickle GB/s"]
    legend = " ".join(result.stdout.partition("\n\nratio: ")[2].split())
    assert "target: the most the ratio may be" in legend
    assert "hexpickle / copy: hexpickle's time divided by that of a plain copy of its output" in legend
    assert "figures are rough" in result.stdout
    from hexpickle import kernel_set

    assert result.stdout.splitlines()[0].endswith(f"; hex kernels: {kernel_set()}")
    assert result.stdout.endswith(" figures meet their target (a quick run: rough figures)\n")
    steps = [re.match(r"\[(\d+)/(\d+)\] measuring ", line).groups() for line in result.stderr.splitlines()]
    assert steps == [(str(n), str(len(rows))) for n in range(1, len(rows) + 1)]


def test_bench_interrupted_keeps_every_figure_measured_and_says_so(monkeypatch, capsys):
    from hexpickle import bench, cli

    measured = []

    def measure(*args):
        measured.append(args)
        if len(measured) == 3:
            raise KeyboardInterrupt
        return {"ours": 1.0, "theirs": 10.0}

    monkeypatch.setattr(bench, "measure", measure)
    monkeypatch.setattr(bench, "peak_memory", lambda function, size: 1.0)
    assert cli.main(["bench"]) == 130
    out = capsys.readouterr().out
    rows = [cells(line)[:3] for line in out.splitlines() if line.startswith("| ")][1:]
    assert rows == [
        ["peak memory of `encode` / output size", "128 MiB", "1.00"],
        ["peak memory of `decode` / output size", "128 MiB", "1.00"],
        ["`encode(b)` / `b.hex()`", "4 KiB", "0.10"],
        ["`decode(h)` / `bytes.fromhex(h)`", "4 KiB", "0.10"],
    ]
    assert "\n\nratio: " in out
    assert out.endswith(f"\n\ninterrupted after 4 of {len(bench.FIGURES)} figures\n")


def test_bench_plot_without_matplotlib_says_what_to_install(run_python):
    out = run_python(
        """
        import sys
        sys.modules["matplotlib"] = None
        sys.stderr = sys.stdout
        from hexpickle.cli import main
        print(main(["bench", "--plot", "picture.png"]))
        """
    )
    assert out == "hexpickle bench: --plot needs matplotlib: pip install 'hexpickle[plot]'\n2\n"


def test_a_memo_that_asks_for_gigabytes_fails_fast_in_show():
    # LONG_BINPUT at index 2**31: the unpickler's memo would grow to 16 GiB.
    text = (b"\x80\x04" + oracle.stack_global("os", "getcwd") + b"r\x00\x00\x00\x80.").hex()
    result = hexpickle("show", text)
    assert result.returncode == hexpickle("check", text).returncode == 1, result.stderr
    assert "the reading stops at byte 0: the pickle asks for too much: memo: a PUT at index 2147483648" in (
        result.stdout
    )


def test_the_demo_shows_the_safe_path():
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "address, allow=[IPv4Address] -> IPv4Address('192.0.2.1')" in result.stdout
    assert "lambda  -> refused: dill._dill._create_function is not an allowed global" in result.stdout
    assert "text 2: not safe: dill._dill._create_function" in result.stdout


def test_a_public_spelling_allows_the_class_it_is_bound_to_without_a_warning():
    text = codec.encode(PurePosixPath("/a"))
    refused = hexpickle("check", text)
    assert refused.returncode == 1
    assert "allow=['pathlib.PurePosixPath']" in refused.stdout
    allowed = hexpickle("check", "--allow", "pathlib.PurePosixPath", text)
    assert (allowed.returncode, allowed.stdout, allowed.stderr) == (0, "text 1: ok\n", "")
