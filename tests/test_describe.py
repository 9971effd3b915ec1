"""describe reads what a pickle would import and call, without unpickling it."""

import os
import pickle
import pickletools
import struct

import pytest

from hexpickle.describe import INVALID_CHARACTERS, ODD_LENGTH, UNKNOWN_GLOBAL, describe
from hexpickle.text import hex as codec


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


class RunsCommand:
    """Unpickling it runs a shell command."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def unicode(text):
    """SHORT_BINUNICODE: push a str."""
    data = text.encode()
    return b"\x8c" + bytes([len(data)]) + data


# Protocol 4 as pickle and dill write it: module and name pushed once, memoised, then fetched
# back for STACK_GLOBAL, here from two kinds of GET.
MEMOISED_STACK_GLOBAL = (
    b"\x80\x04"
    + unicode("os")
    + b"\x94"  # MEMOIZE as 0
    + unicode("system")
    + b"\x94"  # MEMOIZE as 1
    + b"00"  # POP, POP
    + b"j"
    + struct.pack("<I", 0)  # LONG_BINGET 0
    + b"h\x01"  # BINGET 1
    + b"\x93"  # STACK_GLOBAL
    + unicode("true")
    + b"\x85R."  # TUPLE1, REDUCE, STOP
)


def closure(factor):
    return lambda x: x * factor


# (value to encode, or the bytes of a pickle; protocol, globals, calls, other fields)
CASES = {
    "plain-values": ([1, "a", {"b": 2.5}, None, b"x", (1,)], 4, (), 0, {}),
    "protocol-0-global": (b"cos\nsystem\n(S'true'\ntR.", 0, ("os.system",), 1, {}),
    "protocol-0-inst": (b"(S'true'\nios\nsystem\n.", 0, ("os.system",), 1, {}),
    "protocol-4-memoised": (MEMOISED_STACK_GLOBAL, 4, ("os.system",), 1, {}),
    "unknown-stack-global": (b"\x80\x04K\x01K\x02\x93.", 4, (UNKNOWN_GLOBAL,), 0, {}),
    "ext1": (b"\x80\x02\x82\x05.", 2, (), 0, {"ext": (5,)}),
    "persid": (b"Pkey\n.", 0, (), 0, {"persistent_ids": 1}),
    "binpersid": (b"\x80\x02X\x03\x00\x00\x00keyQ.", 2, (), 0, {"persistent_ids": 1}),
}


@pytest.mark.parametrize(("value", "protocol", "globals", "calls", "other"), CASES.values(), ids=CASES.keys())
def test_globals_calls_and_the_rest(value, protocol, globals, calls, other):
    text = value.hex() if isinstance(value, bytes) else codec.encode(value)
    description = describe(text)
    assert description.protocol == protocol
    assert description.globals == globals
    assert description.calls == calls
    assert description.ext == other.get("ext", ())
    assert description.persistent_ids == other.get("persistent_ids", 0)
    assert description.size == len(text) // 2
    assert description.opcodes == len(list(pickletools.genops(bytes.fromhex(text))))
    expected = "imports nothing" if not globals and not other else "imports and calls: "
    assert expected in description.sentence()


@pytest.mark.parametrize("protocol", [2, 5])
def test_a_class_instance_names_its_class_and_is_built(protocol):
    description = describe(pickle.dumps(Point(1, 2), protocol=protocol).hex())
    assert description.globals[-1].endswith(".Point")
    assert description.calls == 1
    assert description.builds == 1
    assert description.protocol == protocol


@pytest.mark.parametrize("function", [lambda x: x + 1, closure(3)], ids=["lambda", "closure"])
def test_dill_functions_name_what_dill_rebuilds_them_with(function):
    description = describe(codec.encode(function))
    assert "dill._dill._create_function" in description.globals
    assert description.calls >= 2


def test_a_pickle_that_runs_a_command_is_named_and_nothing_runs(tmp_path):
    marker = tmp_path / "ran"
    text = codec.encode(RunsCommand(f"touch {marker}"))
    description = describe(text)
    assert description.globals == (f"{os.system.__module__}.system",)
    assert description.sentence() == f"decoding this text imports and calls: {os.system.__module__}.system"
    assert not marker.exists()


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("abc", ODD_LENGTH),
        ("00ff0g", f"{INVALID_CHARACTERS} (the first at byte 5: b'g')"),
        ("00é", f"{INVALID_CHARACTERS} (the first at byte 2: b'\\xc3')"),
        (pickle.dumps("hello", protocol=4)[:-4].hex(), "malformed pickle at byte 11: "),
        ("8004ff2e", "malformed pickle at byte 2: "),
        ("80044b01", "malformed pickle at byte 4: pickle exhausted before seeing STOP"),
        ("", "malformed pickle at byte 0: pickle exhausted before seeing STOP"),
        (pickle.dumps(1).hex() + "00", "malformed pickle at byte 5: 1 byte(s) after STOP"),
        ("800493", "malformed pickle at byte 2: STACK_GLOBAL needs 2 item(s) on the stack, it has 0"),
        ("8004680052", "malformed pickle at byte 2: BINGET of memo entry 0, which is not there"),
        ("80042e", "malformed pickle at byte 2: STOP needs 1 item(s) on the stack, it has 0"),
        ("80044b01652e", "malformed pickle at byte 4: APPENDS finds no MARK"),
    ],
    ids=[
        "odd",
        "bad-character",
        "non-ascii",
        "truncated",
        "unknown-opcode",
        "no-stop",
        "empty",
        "trailing",
        "stack-global-on-empty-stack",
        "missing-memo",
        "stop-on-empty-stack",
        "no-mark",
    ],
)
def test_malformed_input_gets_a_value_error_naming_where(text, message):
    with pytest.raises(ValueError) as excinfo:
        describe(text)
    assert str(excinfo.value).startswith(message)
    if message == ODD_LENGTH:
        assert str(excinfo.value) == ODD_LENGTH


@pytest.mark.parametrize("argument", [None, 12, memoryview(b"00"), "0\ud800"])
def test_what_decode_refuses_as_an_argument_is_a_type_error(argument):
    with pytest.raises(TypeError):
        describe(argument)


def test_str_bytes_and_bytearray_read_alike():
    text = codec.encode({"a": [1, 2]})
    assert describe(text) == describe(text.encode()) == describe(bytearray(text.upper().encode()))


def test_nothing_named_in_the_pickle_and_not_dill_is_imported(run_python):
    texts = [
        b"cnot_a_real_module_xyz\nf\n(tR.".hex(),
        codec.encode(lambda x: x),
        codec.encode(RunsCommand("false")),
    ]
    out = run_python(
        f"""
        import sys
        from hexpickle.describe import describe
        before = set(sys.modules)
        for text in {texts!r}:
            print(describe(text).globals)
        print(sorted(set(sys.modules) - before))
        """
    )
    *globals, imported = out.splitlines()
    assert "not_a_real_module_xyz.f" in globals[0]
    assert "dill._dill._create_function" in globals[1]
    assert imported == "[]"
