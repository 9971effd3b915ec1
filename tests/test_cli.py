"""The hexpickle command, run as a user runs it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from hexpickle.text import hex as codec


class RunsCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def hexpickle(*args, stdin=""):
    return subprocess.run(
        [sys.executable, "-m", "hexpickle", *args], input=stdin, capture_output=True, text=True, timeout=120
    )


PLAIN = codec.encode({"a": [1, 2]})
SYSTEM = f"{os.system.__module__}.system"


def test_show_tells_what_decoding_would_import_and_call(tmp_path):
    marker = tmp_path / "ran"
    result = hexpickle("show", codec.encode(RunsCommand(f"touch {marker}")))
    assert result.returncode == 0, result.stderr
    assert f"  imports: {SYSTEM}\n" in result.stdout
    assert "  calls: 1, builds (BUILD): 0\n" in result.stdout
    assert result.stdout.endswith(f"  decoding this text imports and calls: {SYSTEM}\n")
    assert not marker.exists()


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_show_reads_one_text_a_line_from_standard_input(line_end):
    stdin = f"  {PLAIN}{line_end}{line_end}{PLAIN.upper()}\t{line_end}"
    for args in [("show",), ("show", "-")]:
        result = hexpickle(*args, stdin=stdin)
        assert result.returncode == 0, result.stderr
        assert result.stdout.count("decoding this text imports nothing") == 2


def test_show_json_gives_the_description_fields():
    result = hexpickle("show", "--json", PLAIN, codec.encode(RunsCommand("true")))
    assert result.returncode == 0, result.stderr
    plain, command = map(json.loads, result.stdout.splitlines())
    assert plain == {
        "size": len(PLAIN) // 2,
        "protocol": 4,
        "opcodes": plain["opcodes"],
        "globals": [],
        "calls": 0,
        "builds": 0,
        "ext": [],
        "persistent_ids": 0,
    }
    assert command["globals"] == [SYSTEM]
    assert command["calls"] == 1


def test_show_dis_lists_the_opcodes():
    result = hexpickle("show", "--dis", PLAIN)
    assert result.returncode == 0, result.stderr
    assert "PROTO      4" in result.stdout
    assert "STOP" in result.stdout


def test_show_reports_a_malformed_text_and_goes_on():
    result = hexpickle("show", "abc", PLAIN, "80")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "hexpickle show: text 1: Hex string must have an even length",
        "hexpickle show: text 3: malformed pickle at byte 0: not enough data in stream to read uint1",
    ]
    assert "text 2:" in result.stdout
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("texts", "stdout", "status"),
    [
        ([PLAIN, "00FF"], "ok\nok\n", 0),
        (
            ["abc", "0x00", "00é", PLAIN],
            "odd length (3 bytes)\ninvalid character b'x' at byte 1\n"
            "invalid character b'\\xc3' at byte 2\nok\n",
            1,
        ),
    ],
    ids=["all-ok", "some-bad"],
)
def test_check(texts, stdout, status):
    result = hexpickle("check", *texts)
    assert (result.stdout, result.returncode) == (stdout, status)


def test_check_on_an_empty_line_of_input_alone_reads_nothing():
    assert hexpickle("check", stdin="\n").stdout == ""


@pytest.mark.parametrize("args", [(), ("frobnicate",), ("show", "--json", "--dis", "00")])
def test_usage_errors_exit_with_2(args):
    result = hexpickle(*args)
    assert result.returncode == 2
    assert "usage: hexpickle" in result.stderr


@pytest.mark.parametrize("command", [(), ("show",), ("check",), ("bench",)])
def test_every_command_has_help(command):
    result = hexpickle(*command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: hexpickle {' '.join(command)}".rstrip())


def test_help_says_there_is_no_decode_command():
    assert "There is no decode or load command, on purpose" in hexpickle("--help").stdout


def test_the_installed_script_and_version():
    script = Path(sys.executable).with_name("hexpickle")
    result = subprocess.run([script, "--version"], capture_output=True, text=True, check=True)
    import hexpickle as package

    assert result.stdout == f"hexpickle {package.__version__}\n"


def test_bench_quick_prints_its_table_and_progress_apart():
    result = hexpickle("bench", "--quick")
    assert result.returncode == 0, result.stderr
    assert "| figure | payload | ratio | target |" in result.stdout
    assert "figures meet their target" in result.stdout
    assert "measuring" in result.stderr
    assert "measuring" not in result.stdout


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
