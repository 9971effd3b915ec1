"""describe: a dry run of decode's unpickler, and what it reports."""

import colorsys
import copyreg
import dataclasses
import datetime
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import uuid

import oracle
import pytest

from hexpickle import restricted
from hexpickle._policy import ForbiddenGlobal, Refused
from hexpickle.cli import memory_allowance, reading_allowance
from hexpickle.describe import (
    INVALID_CHARACTERS,
    MEMO,
    ODD_LENGTH,
    UNKNOWN_GLOBAL,
    Act,
    Change,
    Kind,
    Made,
    Reason,
    Why,
    _render,
    _run,
    describe,
    describe_pickle,
    reason_text,
)
from hexpickle.describe._limits import LIMITS
from hexpickle.text import hex as codec

pytestmark = pytest.mark.python

SYSTEM = "posix.system"
RUNS_TRUE = (SYSTEM,), (f"{SYSTEM}('true')",)
MAIN = "__main__.__dict__"


def test_the_package_called_with_a_text_is_describe():
    import hexpickle
    from hexpickle import describe as package

    text = codec.encode(datetime.datetime(2026, 12, 24))
    assert package is hexpickle.describe
    assert package(text) == describe(text)
    assert package(text=text).globals == ("datetime.datetime",)
    with pytest.raises(ValueError) as error:
        package("0x00")
    assert str(error.value) == f"{INVALID_CHARACTERS} (the first at byte 1: b'x')"


# The pickle (by name in oracle.HAND_MADE), and what describe must say of it: globals, effects,
# and any other fields that matter for the case.
REPORTS = {
    # The unpickler drops a frame's rest when an argument runs past it; pickletools does not.
    "frame-straddle": (*RUNS_TRUE, {}),
    "frame-straddle-name": (*RUNS_TRUE, {}),
    "frame-in-frame": (*RUNS_TRUE, {}),
    "binbytes-content-straddle": (*RUNS_TRUE, {}),
    "frame-straddle-ext": (*RUNS_TRUE, {"ext": (0x7E03,)}),
    "binbytes-content-straddle-ext": (*RUNS_TRUE, {"ext": (0x7E03,)}),
    "protocol-0-global": (*RUNS_TRUE, {"calls": 1}),
    "protocol-0-inst": (("colorsys.rgb_to_hsv",), ("colorsys.rgb_to_hsv('true')",), {"calls": 1}),
    "obj": (("colorsys.hls_to_rgb",), ("colorsys.hls_to_rgb(1, 1, 1)",), {"calls": 1}),
    "newobj": (
        ("collections.OrderedDict",),
        ("collections.OrderedDict.__new__(collections.OrderedDict)",),
        {"calls": 1},
    ),
    "newobj-ex": (
        ("collections.OrderedDict",),
        ("collections.OrderedDict.__new__(collections.OrderedDict)",),
        {"calls": 1},
    ),
    "memo-text": (*RUNS_TRUE, {}),
    "dup": (("colorsys.rgb_to_yiq",), (), {}),
    # Texts that pickletools refuses and the unpickler reads.
    "mark-pop": ((SYSTEM,), (), {}),
    "pop-mark": ((SYSTEM,), (), {}),
    "int-cut-by-nul": (("colorsys.rgb_to_hsv",), (), {}),
    "get-cut-by-nul": (("colorsys.rgb_to_hsv",), (), {}),
    "float-cut-by-nul": (("colorsys.rgb_to_hls",), (), {}),
    "long-hex": (("colorsys.rgb_to_yiq",), (), {}),
    "name-backslash": (("colorsys\\.x",), (), {}),
    "name-non-ascii": (("colorsysé.x",), (), {}),
    "bytes-after-stop": ((SYSTEM,), (), {"unread": 23, "failure": None}),
    # Names as the unpickler spells them, and as it renames them below protocol 3.
    "name-escape": (("o\\x73.system",), (), {"renamed": ()}),
    "name-space": (("os path.join",), (), {}),
    "python2-builtin": (
        ("builtins.len",),
        ("builtins.len('ab')",),
        {"renamed": (("__builtin__.len", "builtins.len"),)},
    ),
    "stack-global-no-proto": (("builtins.len",), ("builtins.len('ab')",), {"protocol": 0}),
    "python2-commands": (
        ("subprocess.getoutput",),
        (),
        {"renamed": (("commands.getoutput", "subprocess.getoutput"),)},
    ),
    "python2-protocol-3": (("commands.getoutput",), (), {"renamed": ()}),
    "python2-proto-switch": (
        ("ConfigParser.x", "queue.Queue"),
        (),
        {"renamed": (("Queue.Queue", "queue.Queue"),)},
    ),
    "python2-same-module": (("itertools.zip_longest",), (), {}),
    "dill-old-module": (("dill._dill._load_type",), ("dill._dill._load_type('int')",), {}),
    "dill-main": ((MAIN,), (f"{MAIN}['X'] = 1",), {"renamed": (("__builtin__.__main__", MAIN),), "calls": 0}),
    "dill-none-type": (("types.NoneType",), (), {}),
    # Effects that are not calls, and calls of methods.
    "environ": (("os.environ",), ("os.environ['HEXPICKLE_ORACLE'] = '1'",), {"calls": 0}),
    # Values of the default set are built as decode builds them: what is done to them after is
    # done to a value of the reading's own, not recorded.
    "appends": (("collections.deque",), ("collections.deque() → deque([])",), {"calls": 1}),
    "additems": (("builtins.set",), ("builtins.set() → set()",), {"calls": 1}),
    "build": (("collections.OrderedDict",), ("collections.OrderedDict() → OrderedDict()",), {"calls": 1}),
    "hashed": (("colorsys.rgb_to_hsv",), ("hash(colorsys.rgb_to_hsv)",), {}),
    # Extension codes, through the registry of this process (oracle.EXTENSIONS).
    "extension": (("colorsys.rgb_to_hsv",), ("colorsys.rgb_to_hsv(1, 1, 1)",), {"ext": (0x7E01,)}),
    "extension-twice": (("os.getcwd",), ("os.getcwd()",), {"ext": (0x7E02,)}),
    "extension-unregistered": (
        ("colorsys.x",),
        (),
        {"complete": True, "stopped_at": 17, "failure": "ValueError: unregistered extension code 1"},
    ),
    "persistent-id": (
        (SYSTEM,),
        ("persistent_load('key')",),
        {
            "persistent_ids": 1,
            "failure": "UnpicklingError: A load persistent id instruction was encountered, "
            "but no persistent_load function was specified.",
        },
    ),
    # Pickles within pickles.
    "nested-pickle-loads": (
        ("pickle.loads", SYSTEM),
        (
            "pickle.loads(b'\\x80\\x04\\x8c\\x05posix\\x8c\\x06system\\x93\\x8c\\x04true\\x85R0N.')",
            f"  {SYSTEM}('true')",
        ),
        {},
    ),
    # pickle.loads reads its bytes in a row, frames or not: no posix.system there.
    "nested-_pickle-loads-frames": (("_pickle.loads", "colorsys.rgb_to_hsv"), None, {}),
    "nested-python-loads": (("pickle._loads", "builtins.range"), None, {}),
    "nested-dill-loads": (("dill.loads", MAIN), None, {}),
    "nested-hex-decode": (("hexpickle.text.hex.decode", SYSTEM), None, {"calls": 2}),
    "nested-load-bytesio": (("pickle.load", "io.BytesIO", "colorsys.rgb_to_hls"), None, {}),
    "nested-getattr-import": (
        ("builtins.getattr", "builtins.__import__", "pickle", "colorsys.yiq_to_rgb"),
        None,
        {"calls": 3},
    ),
    "nested-unpickler-load": (
        ("builtins.getattr", "pickle.Unpickler", "io.BytesIO", "colorsys.hsv_to_rgb"),
        None,
        {},
    ),
    "nested-nested": (("pickle.loads", SYSTEM), None, {"calls": 3}),
    "nested-plain-main": (("pickle.loads", "builtins.__main__"), None, {}),  # pickle's rules, not dill's
    # Arguments shown in bounded time and width, however large.
    "big-arguments": (
        ("colorsys.rgb_to_hsv",),
        (
            f"colorsys.rgb_to_hsv(<int of 81913 bits>, b'{'x' * 80}'..., "
            f"{{0: None, 1: None, 2: None, 3: None, ...}}, '{'y' * 24}...",
        ),
        {},
    ),
    # Where the dry run cannot follow.
    "computed-name": (
        ("os.getcwd", UNKNOWN_GLOBAL),
        ("os.getcwd()",),
        {"complete": False, "stopped_at": 21, "failure": "UnpicklingError: STACK_GLOBAL requires str"},
    ),
    "nested-computed": (("pickle.loads", "os.getcwd", UNKNOWN_GLOBAL), None, {"complete": False}),
    "nested-cannot-follow": (("pickle.loads", "os.getcwd", UNKNOWN_GLOBAL), None, {"complete": False}),
    # After a call, even an error that the bytes decide may have another cause.
    "effect-then-truncated": (("colorsys.rgb_to_hsv", UNKNOWN_GLOBAL), None, {"complete": False}),
    # Acting on the unpickler's own machinery, running code, handing a loader on.
    "machinery-call": (("copyreg.add_extension", UNKNOWN_GLOBAL), None, {"complete": False}),
    "runs-code": (("builtins.eval", UNKNOWN_GLOBAL), None, {"complete": False}),
    "machinery-setitem": (
        ("sys.modules", "os.path", UNKNOWN_GLOBAL, "colorsys.join"),
        None,
        {"complete": False},
    ),
    "stream-handed-on": (
        ("io.BytesIO", "builtins.next", "pickle.load", UNKNOWN_GLOBAL),
        None,
        {"complete": False},
    ),
    # A class that the pickle makes runs its own __setstate__: code that the report names.
    "class-with-load-hook": (
        ("builtins.type", "builtins.object", SYSTEM),
        None,
        {
            "unfollowed": (
                "builtins.type",
                "builtins.type(...).__new__",
                "builtins.type(...).__new__(...).__setstate__",
            )
        },
    ),
    "loader-alias-cut": (
        ("multiprocessing.reduction.ForkingPickler.loads", SYSTEM, UNKNOWN_GLOBAL),
        None,
        {"complete": False},
    ),
    "loader-handed-on": (
        ("builtins.list", "builtins.map", "hexpickle.text.hex.decode", UNKNOWN_GLOBAL),
        None,
        {"complete": False},
    ),
}


@pytest.mark.parametrize("name", REPORTS)
def test_the_report_is_what_decode_does(name, extensions):
    globals, effects, fields = REPORTS[name]
    description = describe(oracle.HAND_MADE[name].hex())
    assert description.globals == globals
    if effects is not None:
        assert description.lines() == effects
    for field, value in {"complete": True, "size": len(oracle.HAND_MADE[name]), **fields}.items():
        assert getattr(description, field) == value, field
    assert description.calls + description.builds <= len(description.effects)
    assert all(len(line) <= _render.EFFECT_WIDTH for line in description.lines())


def test_effects_are_records_and_lines_show_them():
    # An inner pickle that sets an item, calls a function, and ends before its STOP.
    inner = b"\x80\x04" + oracle.stack_global("os", "environ") + oracle.unicode("X") + oracle.unicode("1")
    inner += b"s0" + oracle.stack_global("os", "getcwd") + b")R"
    description = describe_pickle(oracle.nested(("pickle", "loads"), inner))
    assert [effect[:2] + effect[3:] for effect in description.effects] == [
        (Kind.CALL, "pickle.loads", None, 0),
        (Kind.SETITEM, "os.environ", None, 1),
        (Kind.CALL, "os.getcwd", None, 1),
        (Kind.NOTE, Reason(Why.INNER_FAILS, ("39", "EOFError: Ran out of input")), None, 1),
    ]
    assert description.effects[1].arguments == ("'X'", "'1'")
    assert description.lines()[1:] == (
        "  os.environ['X'] = '1'",
        "  os.getcwd()",
        "  (the inner pickle fails at byte 39: EOFError: Ran out of input)",
    )
    assert description.effect_count() == 3  # the note is not an effect
    # A default-set constructor's value, and arguments past what a line shows.
    many = b"\x80\x04" + oracle.stack_global("builtins", "max") + b"(" + b"K\x01" * 500 + b"tR."
    date = describe(codec.encode(datetime.date(2026, 12, 24)))
    assert date.effects[0].result == "datetime.date(2026, 12, 24)"
    arguments = describe_pickle(many).effects[0].arguments
    assert arguments[-1] == "..."
    assert sum(map(len, arguments)) < 2 * _render.EFFECT_WIDTH


def test_dict_views_are_followed_and_other_getattr_texts_end_the_reading():
    views = describe(codec.encode([{"a": 1}.keys(), {"a": 1}.items()]))
    assert (views.complete, views.unfollowed, views.unsafe) == (True, (), ())
    assert views.effects[-1].result == "dict_items([('a', 1)])"
    # The same lookup with another repr: dill's _getattr would evaluate what the repr names.
    data = codec.encode({"a": 1}.keys()).replace(b"'dict' objects".hex(), b"'os.a' objects".hex())
    other = describe(data)
    assert not other.complete
    assert other.stopped_because == Reason(Why.RUNS_CODE, ("dill._dill._getattr",))


# The review's pickles, which change or reach what the unpickler reads by: describe follows the
# ones it can (a stream read twice, imports by name) and says where it cannot.
FOLLOWED = {
    "stream-twice": "posix.system",
    "stream-twice-long": "posix.system",
    "unpickler-twice": "posix.system",
    "import-fromlist": "xml.sax",
    "import-module-relative": "xml.sax",
    "pkgutil-resolve": "posix.system",
    "forking-loads": "posix.system",  # ForkingPickler.loads is pickle.loads, by what it is bound to
}
# ... and those whose code runs unfollowed, which the report names.
UNFOLLOWED = {"dill-post-step": "builtins.type(...).__new__"}


@pytest.mark.parametrize("name", oracle.REVIEWED)
def test_a_pickle_that_changes_its_own_reading_is_followed_or_flagged(name):
    data = oracle.REVIEWED[name]
    with memory_allowance(reading_allowance(len(data))):
        description = describe_pickle(data)
    if name in FOLLOWED:
        assert FOLLOWED[name] in description.globals
        assert description.complete
    elif name in UNFOLLOWED:
        assert UNFOLLOWED[name] in description.unfollowed
        assert description.complete
    else:
        assert not description.complete
        assert UNKNOWN_GLOBAL in description.globals
        assert description.stopped_at is not None


def test_a_pickle_that_asks_for_too_much_memory_is_not_called_malformed():
    # BINBYTES8 of 2**40 bytes: the unpickler asks for them before it reads them.
    with memory_allowance(64 << 20):
        description = describe_pickle(b"\x80\x04\x8e" + (1 << 40).to_bytes(8, "little"))
    assert description.failure.startswith("MemoryError")
    assert not description.complete


def test_a_memo_that_would_outgrow_the_text_is_not_read():
    description = describe_pickle(oracle.REVIEWED["memo-bomb"])
    assert (description.complete, description.stopped_at) == (False, 0)
    assert description.too_large[0].name == MEMO
    assert description.too_large[0].why.startswith("memo: a PUT at index ")
    assert description.unsafe[0] == "memo"


def _set_of_shared_tuples(levels: int) -> bytes:
    """A set of one tuple of two references to a tuple of two ...: hashing it walks 2**levels."""
    out = b"\x8f(K\x01\x940"
    for level in range(levels):
        out += b"(h" + bytes([level]) + b"h" + bytes([level]) + b"t\x940"
    return out + b"h" + bytes([levels]) + b"\x90"


# An OrderedDict given items after its state: a load that a restricted one refuses, read on.
_AFTER_STATE = oracle.stack_global("collections", "OrderedDict") + b")R}b(K\x01K\x02u0"


@pytest.mark.parametrize(
    ("data", "stopped"),
    [
        (_set_of_shared_tuples(40), "TOO_MUCH"),
        (_AFTER_STATE + _set_of_shared_tuples(40), "TOO_MUCH"),
        # an object of copyreg's extension registry (code 240, registered in the child), dropped
        (b"\x82\xf00" + _set_of_shared_tuples(40), "TOO_MUCH"),
        # tuple(range(1,500,000)), doubled by calls: the first call is refused
        (
            b"\x8f(" + oracle.doubled_tuples_of_a_range(12, 1_500_000, 100_000) + b"\x90",
            "REFUSED_AT_THE_CALL",
        ),
    ],
    ids=["alone", "after-an-object-past-its-state", "after-an-extension-code", "built-by-calls"],
)
def test_a_tuple_whose_hashing_outgrows_the_text_is_not_hashed(data, stopped):
    code = f"""
        import copyreg
        copyreg.add_extension("collections", "OrderedDict", 240)
        from hexpickle.describe import describe_pickle
        description = describe_pickle({b"\x80\x04" + data + b"."!r})
        print(description.complete, description.stopped_because.why.name)
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (0, f"False {stopped}\n"), result.stderr


def test_decode_runs_what_describe_shows_of_the_frame_text(tmp_path):
    text = oracle.frame_straddle(oracle.call_system("touch ran")).hex()
    assert describe(text).lines() == (f"{SYSTEM}('touch ran')",)
    assert not (tmp_path / "ran").exists()
    code = f"from hexpickle.text import hex; hex.decode({text!r})"
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True)
    assert (tmp_path / "ran").exists()


def test_values_that_import_nothing_say_so():
    description = describe(codec.encode([1, "a", {"b": 2.5}, None, b"x", (1,), {3}]))
    assert (description.globals, description.effects, description.complete) == ((), (), True)
    assert description.sentence() == "decoding this text imports nothing"


@pytest.mark.parametrize(
    ("name", "sentence"),
    [
        (
            "protocol-0-global",
            f"decoding this text imports {SYSTEM} and has 1 effect; "
            f"it runs code this report does not look into: {SYSTEM}",
        ),
        ("appends", "decoding this text imports collections.deque and has 1 effect"),
        ("dup", "decoding this text imports colorsys.rgb_to_yiq"),
        (
            "extension-unregistered",
            "decoding this text imports colorsys.x; then it fails: ValueError: unregistered extension code 1",
        ),
        (
            "computed-name",
            f"decoding this text imports os.getcwd, {UNKNOWN_GLOBAL} and has 1 effect, "
            "and past byte 21 this reading cannot follow",
        ),
        (
            "nested-computed",
            f"decoding this text imports pickle.loads, os.getcwd, {UNKNOWN_GLOBAL} and has 2 effects, "
            "and past byte 35 this reading cannot follow",
        ),
    ],
)
def test_sentence(name, sentence):
    assert describe_pickle(oracle.HAND_MADE[name]).sentence() == sentence


@pytest.mark.parametrize(
    ("acts", "c_unpickler", "python_unpickler"),
    [
        (b"(K\x01K\x02e", "extend([1, 2])", "extend([1, 2])"),  # APPENDS
        (b"K\x01a", "extend([1])", "append(1)"),  # APPEND
        (b"(K\x01\x90", "add(1)", "add(1)"),  # ADDITEMS
        (b"}b", "__setstate__({})", "__setstate__({})"),  # BUILD
    ],
)
@pytest.mark.parametrize(
    ("made", "label"),
    [
        (oracle.stack_global("posix", "environ"), "posix.environ"),
        (oracle.stack_global("posix", "getcwd") + b")R", "posix.getcwd()"),
    ],
)
def test_a_stand_in_class_answers_the_methods_that_each_unpickler_asks_for(
    made, label, acts, c_unpickler, python_unpickler
):
    inner = b"\x80\x04" + made + acts + b"."
    python = b"\x80\x04" + oracle.stack_global("pickle", "_loads") + _binbytes(inner) + b"\x85R."
    assert describe_pickle(inner).lines()[-1] == f"{label}.{c_unpickler}"
    assert describe_pickle(python).lines()[-1] == f"  {label}.{python_unpickler}"


def test_a_class_that_dill_rebuilds_is_followed_to_the_end():
    description = describe_pickle(oracle.corpus()["dill-local-class-4"])
    assert {"dill._dill._create_type", "dill._dill._create_function"} <= set(description.globals)
    assert description.complete
    assert any(line.endswith(".__setstate__({'value': [1, 2]})") for line in description.lines())


def test_past_its_budget_of_classes_a_new_object_of_a_made_class_cannot_be_followed():
    limits = dataclasses.replace(LIMITS, class_stand_ins=0)
    description = describe_pickle(oracle.corpus()["dill-local-class-4"], limits)
    assert not description.complete
    assert "NEWOBJ class argument must be a type" in description.failure


_DATETIME_CALL = oracle.stack_global("datetime", "datetime") + b"C\x0a\x07\xea\x0c\x18\x12\0\0\0\0\0\x85R"


@pytest.mark.parametrize(
    "call",
    [_DATETIME_CALL, oracle.stack_global("posix", "getcwd") + b")R"],
    ids=["default-set", "not-followed"],
)
def test_after_a_call_an_error_of_the_bytes_may_be_the_stand_ins_doing(call):
    # The same truncated text: the pickle's own failure after a global is imported, and after a
    # call (of the default set too, which takes the same path as any other call) it is not known
    # whose.
    truncated = b"X\x0a\x00\x00\x00ab"
    assert describe_pickle(b"\x80\x04" + oracle.stack_global("posix", "getcwd") + b"0" + truncated).complete
    description = describe_pickle(b"\x80\x04" + call + b"0" + truncated)
    assert not description.complete
    assert "pickle data was truncated" in description.failure


@pytest.mark.parametrize(("per_byte", "complete"), [(3, True), (2, False)])
def test_the_budget_grows_with_the_pickle(per_byte, complete):
    # A hundred calls of five bytes and twelve characters each: between two and three
    # characters of names and effects per byte of the pickle.
    limits = dataclasses.replace(LIMITS, budget={**LIMITS.budget, "characters": (per_byte, 0)})
    data = b"\x80\x04" + oracle.stack_global("posix", "getcwd") + b"\x94" + b"h\x00)R0" * 100 + b"N."
    assert describe_pickle(data, limits).complete is complete


@pytest.mark.parametrize(
    ("limits", "why"),
    [
        (dataclasses.replace(LIMITS, nested_depth=1), Reason(Why.INNER_TOO_DEEP)),
        (
            dataclasses.replace(LIMITS, budget={**LIMITS.budget, "bytes": (0, 30)}),
            Reason(Why.BUDGET, ("bytes",)),
        ),
        (
            dataclasses.replace(LIMITS, budget={**LIMITS.budget, "readings": (0, 1)}),
            Reason(Why.BUDGET, ("readings",)),
        ),
    ],
    ids=["depth", "bytes", "readings"],
)
def test_inner_pickles_past_the_limits_are_not_followed(limits, why):
    description = describe_pickle(oracle.HAND_MADE["nested-nested"], limits)
    assert not description.complete
    assert UNKNOWN_GLOBAL in description.globals
    assert description.stopped_because == why


def test_decodes_during_a_dry_run_and_the_run_keep_their_codes_apart(extensions, monkeypatch):
    # Another thread may decode while a dry run waits in a stand-in: here the decode runs from
    # within the run, between its two extension codes.
    decoded = []

    def decode_meanwhile(value):
        decoded.append(pickle.loads(b"\x80\x02\x83\x02\x7e\x83\x01\x7e\x86."))
        return repr(value)

    monkeypatch.setattr(_run, "short", decode_meanwhile)
    data = b"\x80\x02\x83\x01\x7e(K\x01K\x01K\x01tR0\x83\x02\x7e)R."
    assert describe_pickle(data).lines() == ("colorsys.rgb_to_hsv(1, 1, 1)", "os.getcwd()")
    assert decoded[0] == (os.getcwd, colorsys.rgb_to_hsv)


def test_a_code_cached_by_an_earlier_decode_is_not_used(extensions, tmp_path):
    data = oracle.HAND_MADE["extension-twice"]
    assert pickle.loads(data) is os.getcwd  # which caches it under its code, as decode would
    cached = dict(copyreg._extension_cache)
    description = describe_pickle(data)
    assert description.lines() == ("os.getcwd()",)  # a stand-in's call, recorded
    assert copyreg._extension_cache == cached


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"", "malformed pickle: EOFError: Ran out of input (decode stops at byte 0 of 0"),
        (
            pickle.dumps("hello", protocol=4)[:-4],
            "malformed pickle: UnpicklingError: pickle data was truncated",
        ),
        (b"\x80\x04\xff.", "malformed pickle: UnpicklingError: invalid load key, '\\xff'."),
        (b"\x80\x04K\x01", "malformed pickle: EOFError: Ran out of input (decode stops at byte 4 of 4"),
        (b"\x80\x04h\x00.", "malformed pickle: UnpicklingError: Memo value not found at index 0"),
        (b"\x80\x04R.", "malformed pickle: UnpicklingError: unpickling stack underflow"),
        (b"\x80\x04K\x01e.", "malformed pickle: UnpicklingError: could not find MARK"),
        (b"Pkey\n.", "malformed pickle: UnpicklingError: A load persistent id instruction"),
        (b"\x80\x02\x82\x05.", "malformed pickle: ValueError: unregistered extension code 5"),
        (b"\x80\x04K\x01K\x02\x93.", "malformed pickle: UnpicklingError: STACK_GLOBAL requires str"),
    ],
    ids=[
        "empty",
        "truncated",
        "unknown-opcode",
        "no-stop",
        "memo",
        "underflow",
        "no-mark",
        "persid",
        "ext",
        "ints",
    ],
)
def test_a_pickle_refused_before_any_import_is_a_value_error(data, message):
    with pytest.raises(ValueError) as excinfo:
        describe_pickle(data)
    assert str(excinfo.value).startswith(message)
    assert str(excinfo.value).endswith(", before importing anything)")


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("abc", ODD_LENGTH),
        ("00ff0g", f"{INVALID_CHARACTERS} (the first at byte 5: b'g')"),
        ("00é", f"{INVALID_CHARACTERS} (the first at byte 2: b'\\xc3')"),
    ],
    ids=["odd", "bad-character", "non-ascii"],
)
def test_text_that_is_not_hex_text_gets_decodes_message(text, message):
    with pytest.raises(ValueError) as excinfo:
        describe(text)
    assert str(excinfo.value) == message
    with pytest.raises(ValueError) as decoded:
        codec.decode(text)
    assert message.startswith(str(decoded.value))  # decode's own words, the position added


@pytest.mark.parametrize("argument", [None, 12, memoryview(b"00"), "0\ud800"])
def test_what_decode_refuses_as_an_argument_is_a_type_error(argument):
    with pytest.raises(TypeError):
        describe(argument)


def test_str_bytes_and_bytearray_read_alike():
    text = codec.encode({"a": [1, 2]})
    assert describe(text) == describe(text.encode()) == describe(bytearray(text.upper().encode()))


@pytest.mark.parametrize("where", ["short", "effect_of"])
def test_a_fault_of_the_dry_run_makes_the_report_incomplete_and_says_so(monkeypatch, where):
    # Neither passed off as the unpickler's error nor raised: describe raises ValueError alone.
    def broken(*args):
        raise KeyError("a bug")

    monkeypatch.setattr(_run, where, broken)
    description = describe_pickle(oracle.HAND_MADE["protocol-0-global"])
    assert not description.complete
    assert description.failure is None
    assert UNKNOWN_GLOBAL in description.globals
    assert description.stopped_because == Reason(Why.OWN_FAULT, ("KeyError: 'a bug'",))


# Calls of default-set constructors that would take more than the text allows, or import a codec:
# (the pickle, the kind of restricted's refusal, why describe's reading stops).
CONSTRUCTOR_CALLS = {
    "codec-by-name": (
        b"\x80\x04"
        + oracle.stack_global("builtins", "str")
        + b"C\x03abc"
        + oracle.unicode("cp1252")
        + b"\x86R.",
        Refused.CALL,
        Why.REFUSED_AT_THE_CALL,
    ),
    "bytes-of-a-gigabyte": (
        b"\x80\x04" + oracle.stack_global("builtins", "bytes") + b"J\x00\xca\x9a\x3b\x85R.",
        Refused.SIZE,
        Why.TOO_MUCH,
    ),
    "far-exponent": (
        b"\x80\x04" + oracle.stack_global("decimal", "Decimal") + oracle.unicode("1e99999") + b"\x85R.",
        Refused.SIZE,
        Why.TOO_MUCH,
    ),
}


@pytest.mark.parametrize("name", CONSTRUCTOR_CALLS)
def test_a_constructor_call_past_the_limits_is_judged_by_restricteds_own_rule(name):
    data, kind, why = CONSTRUCTOR_CALLS[name]
    description = describe_pickle(data)
    with pytest.raises(ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert refused.value.kind is kind
    assert not description.complete
    assert description.stopped_because.why is why
    assert reason_text(description.stopped_because) == str(refused.value)
    assert description.unsafe[0] == refused.value.name
    assert [large.name for large in description.too_large] == (
        [] if kind is Refused.CALL else [refused.value.name]
    )


def test_the_process_is_left_as_it_was(run_python):
    names = (
        "environ",
        "dill-main",
        "extension",
        "extension-twice",
        "nested-dill-loads",
        "nested-getattr-import",
    )
    texts = [oracle.HAND_MADE[name].hex() for name in names]
    texts += [codec.encode(lambda x: x), b"cnot_a_real_module_xyz\nf\n(tR.".hex()]
    texts.append(CONSTRUCTOR_CALLS["codec-by-name"][0].hex())  # str's codec, imported by its name
    out = run_python(
        f"""
        import copyreg, os, sys
        import __main__
        from hexpickle.describe import describe

        def state():
            return set(sys.modules), dict(os.environ), dict(vars(__main__)), dict(copyreg._extension_cache)

        def run():
            for module, name, code in {oracle.EXTENSIONS!r}:
                copyreg.add_extension(module, name, code)
            before = state()
            for text in {texts!r}:
                describe(text)
            return zip(before, state())

        print(*(sorted(set(a) ^ set(b)) for a, b in run()), sep="\\n")
        print("dill" in sys.modules)
        """
    )
    assert out.splitlines() == ["[]", "[]", "[]", "[]", "False"]


def test_a_warning_is_the_readings_as_in_decode_and_the_filters_are_left_alone():
    data = b"\x80\x02" + oracle.text_global("colorsys", "rgb_to_hsv") + b"S'\\q'\n0."
    code = (
        "import warnings; from hexpickle.describe import describe_pickle; before = list(warnings.filters); "
        f"d = describe_pickle({data!r}); print(d.failure, d.complete, warnings.filters == before)"
    )
    for flags, printed in (
        (["-W", "error"], "DeprecationWarning: invalid escape sequence '\\q' True True\n"),
        (
            [],
            "None True True\n",
        ),
    ):
        result = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True)
        assert (result.stdout, result.returncode) == (printed, 0)


def _binbytes(data):
    return b"B" + len(data).to_bytes(4, "little") + data


# Callables the report does not follow are named, whatever they are called and however they are
# reached; loaders are followed by what the name is bound to.
_SYSTEM_PICKLE = b"\x80\x04" + oracle.stack_global("posix", "system") + oracle.unicode("true") + b"\x85R."


def _rebinding_bytes_io(module, setter):
    """A pickle that sets io.BytesIO to posix.system with module.setter, then calls io.BytesIO."""
    return (
        b"\x80\x04"
        + oracle.stack_global(module, setter)
        + oracle.stack_global("importlib", "import_module")
        + oracle.unicode("io")
        + b"\x85R"
        + oracle.unicode("BytesIO")
        + oracle.stack_global("posix", "system")
        + b"\x87R0"
        + oracle.stack_global("io", "BytesIO")
        + oracle.unicode("true")
        + b"\x85R."
    )


UNFOLLOWED_CASES = {
    "methodcaller": (
        b"\x80\x04"
        + oracle.stack_global("operator", "methodcaller")
        + oracle.unicode("system")
        + oracle.unicode("true")
        + b"\x86R"
        + oracle.stack_global("os", "path")
        + b"\x85R.",
        "operator.methodcaller(...)",
    ),
    # A class that dill rebuilds from the pickle, called as it loads: its __init__ is the text's.
    "rebuilt-class-called": (
        oracle.corpus_value_called_class(),
        "code from the pickle: dill._dill._create_type(...)",
    ),
    # io.BytesIO, rebound to posix.system by a call not followed, and by setattr, which the
    # reading models.
    "rebound-stream": (_rebinding_bytes_io("builtins", "object.__setattr__"), "io.BytesIO"),
    "setattr-rebinds": (_rebinding_bytes_io("builtins", "setattr"), "io.BytesIO"),
    # ... the same, with io.BytesIO looked up once before: the lookup after the setattr is
    # posix.system, whatever the first one was.
    "setattr-rebinds-what-was-looked-up": (
        b"\x80\x04"
        + oracle.stack_global("io", "BytesIO")
        + b")R0"
        + _rebinding_bytes_io("builtins", "setattr")[2:],
        "io.BytesIO",
    ),
    # ... and by BUILD, which sets a module's attributes through its __dict__.
    "build-rebinds": (
        b"\x80\x04"
        + oracle.stack_global("importlib", "import_module")
        + oracle.unicode("io")
        + b"\x85R}"
        + oracle.unicode("BytesIO")
        + oracle.stack_global("posix", "system")
        + b"sb0"
        + oracle.stack_global("io", "BytesIO")
        + oracle.unicode("true")
        + b"\x85R.",
        "io.BytesIO",
    ),
    "own-class": (
        b"\x80\x04" + oracle.stack_global("tests.test_describe", "Mine") + b")\x81.",
        "tests.test_describe.Mine.__new__",
    ),
}


@pytest.mark.parametrize(
    "data",
    [
        b"\x80\x04" + oracle.stack_global("reprlib", "builtins.eval") + oracle.unicode("1") + b"\x85R.",
        b"\x80\x04"
        + oracle.stack_global("builtins", "getattr")
        + oracle.stack_global("reprlib", "builtins")
        + oracle.unicode("exec")
        + b"\x86R"
        + oracle.unicode("1")
        + b"\x85R.",
        b"\x80\x04" + oracle.stack_global("builtins", "globals") + b")R.",
    ],
    ids=["alias", "looked-up", "without-arguments"],
)
def test_eval_under_any_name_ends_the_reading(data):
    description = describe_pickle(data)
    assert not description.complete
    assert description.stopped_because.why is Why.RUNS_CODE
    assert description.unfollowed


@pytest.mark.parametrize("name", UNFOLLOWED_CASES)
def test_code_that_the_report_does_not_follow_is_named(name):
    data, callee = UNFOLLOWED_CASES[name]
    description = describe_pickle(data)
    assert callee in description.unfollowed
    assert callee in description.sentence()


# Globals that a default-set constructor, given them, runs code of: str() of site's license
# printer reads the licence files from disk.
RUN_BY_A_VALUE_CONSTRUCTOR = {
    "str-of-license": b"\x80\x04"
    + oracle.stack_global("builtins", "str")
    + oracle.stack_global("builtins", "license")
    + b"\x85R.",
}


@pytest.mark.parametrize("name", RUN_BY_A_VALUE_CONSTRUCTOR)
def test_code_that_a_value_constructor_runs_on_what_it_is_given_is_named(name, run_python):
    data = RUN_BY_A_VALUE_CONSTRUCTOR[name]
    out = run_python(
        f"""
        import sys
        from hexpickle.text import hex
        opened = []
        sys.addaudithook(lambda event, args: opened.append(str(args[0])) if event == "open" else None)
        hex.decode({data.hex()!r})
        print(len([path for path in opened if not path.endswith((".py", ".pyc", ".so"))]))
        """
    )
    assert int(out) > 0  # decode ran code that opened files
    description = describe_pickle(data)
    assert description.unfollowed or not description.complete, description


# A UUID whose state the pickle sets (UUID.__setstate__ takes any "int"): its repr fails, and so
# does what reads it as decode reads it, with decode's own error.
_UUID_OF_TEXT = (
    b"\x80\x04"
    + oracle.stack_global("builtins", "int")
    + oracle.stack_global("uuid", "UUID")
    + oracle.unicode("1" * 32)
    + b"\x85R}"
    + oracle.unicode("int")
    + oracle.unicode("abc")
    + b"sb\x85R."
)


def test_a_value_whose_repr_fails_is_shown_by_its_type():
    # decode builds such a UUID and fails at int() of it; restricted refuses the state before
    # the load, and describe's reading stops there in its words, before it builds the UUID.
    [seen] = oracle.decode_in_child([_UUID_OF_TEXT], None)
    assert seen["error"] == "TypeError: __int__ returned non-int (type str)"
    with pytest.raises(ForbiddenGlobal) as refused:
        restricted.decode(_UUID_OF_TEXT.hex())
    description = describe_pickle(_UUID_OF_TEXT)
    assert not description.complete
    assert reason_text(description.stopped_because) == str(refused.value)
    # A UUID given such a state otherwise (by code, not by a text) is shown by its type.
    value = uuid.UUID(int=1)
    object.__setattr__(value, "int", "abc")
    assert _render.short(value) == "<UUID>"


# Values that the load built and then put a global into (APPEND, APPENDS, BUILD of a slot or
# through __setstate__), read by a default-set constructor: decode's reads the real object (the two
# characters of os.pardir, the number os.SEEK_END) and goes on; what the constructor reads of the
# global is code that the report names. By name: the pickle, and what unfollowed must say.
_G = oracle.stack_global
_PARDIR, _SEEK_END = _G("os", "pardir"), _G("os", "SEEK_END")
FILLED_AFTER_IT_WAS_BUILT = {
    "list": (_G("builtins", "dict") + _G("builtins", "list") + b")R" + _PARDIR + b"a\x85R", "builtins.dict"),
    "deque": (
        _G("builtins", "dict") + _G("collections", "deque") + b")R(" + _PARDIR + b"e\x85R",
        "builtins.dict",
    ),
    # tuple((L,)), and then L gets its two items: the tuple holds what L holds now.
    "list-in-a-tuple": (
        _G("builtins", "dict")
        + _G("builtins", "tuple")
        + _G("builtins", "list")
        + b")R\x94\x85\x85Rh\x00("
        + _PARDIR * 2
        + b"e0\x85R",
        "builtins.dict",
    ),
    "fraction-slot": (
        _G("builtins", "float")
        + _G("fractions", "Fraction")
        + oracle.unicode("1")
        + b"\x85RN}"
        + oracle.unicode("_numerator")
        + _SEEK_END
        + b"s\x86b\x85R",
        "builtins.float",
    ),
    "uuid-state": (
        _G("builtins", "int")
        + _G("uuid", "UUID")
        + oracle.unicode("1" * 32)
        + b"\x85R}"
        + oracle.unicode("int")
        + _SEEK_END
        + b"sb\x85R",
        "builtins.int",
    ),
}


def _filled(name):
    return b"\x80\x04" + FILLED_AFTER_IT_WAS_BUILT[name][0] + b"0" + oracle.call_system() + b"N."


@pytest.fixture(scope="module")
def decoded_filled():
    """What the real decode did with each pickle of FILLED_AFTER_IT_WAS_BUILT."""
    seen = oracle.decode_in_child([_filled(name) for name in FILLED_AFTER_IT_WAS_BUILT], None)
    return dict(zip(FILLED_AFTER_IT_WAS_BUILT, seen, strict=True))


@pytest.mark.parametrize("name", FILLED_AFTER_IT_WAS_BUILT)
def test_what_the_pickle_puts_into_a_value_it_built_is_looked_through(name, decoded_filled):
    seen = decoded_filled[name]
    assert (seen["error"], seen["commands"]) == (None, [("system", "true")])  # decode goes on
    description = describe_pickle(_filled(name))
    if name == "uuid-state":
        # BUILD gives the UUID a state that restricted refuses before the load (its int a global,
        # not an int of the text): describe, which would make UUID.__setstate__'s call on its
        # real UUID, stops there in restricted's words, the rest not followed.
        refused = restricted.state_refusal_before_loading(_filled(name))
        assert refused is not None
        assert reason_text(description.stopped_because) == str(refused)
        assert not description.complete
        return
    looked_up = {f"{module}.{qualname}" for _, (module, qualname) in seen["names"]}
    assert description.complete
    assert looked_up <= set(description.globals), description
    global_name = "os.pardir" if _PARDIR in FILLED_AFTER_IT_WAS_BUILT[name][0] else "os.SEEK_END"
    assert f"{global_name}, as {FILLED_AFTER_IT_WAS_BUILT[name][1]} reads it" in description.unfollowed


def test_an_attribute_that_the_pickle_sets_on_a_value_it_built_ends_the_reading():
    # Fraction(10**400), its numerator set to 1 before float() reads it: decode gets 1.0 and goes
    # on, where the Fraction as built overflows.
    data = (
        b"\x80\x04"
        + _G("builtins", "float")
        + _G("fractions", "Fraction")
        + oracle.unicode("1" + "0" * 400)
        + b"\x85R\x94"
        + _G("builtins", "setattr")
        + b"h\x00"
        + oracle.unicode("_numerator")
        + b"K\x01\x87R0\x85R0"
        + oracle.call_system()
        + b"N."
    )
    [seen] = oracle.decode_in_child([data], None)
    assert (seen["error"], seen["commands"]) == (None, [("system", "true")])
    description = describe_pickle(data)
    assert not description.complete
    assert description.stopped_because == Reason(Why.CHANGES_A_BUILT_VALUE, ("builtins.setattr",))


def test_an_unpickler_keeps_its_memo_across_loads():
    # The second pickle gets posix.system from the memo that the first one filled.
    first = b"\x80\x04" + oracle.stack_global("posix", "system") + b"\x94."
    second = b"\x80\x04h\x00" + oracle.unicode("true") + b"\x85R."
    load = oracle.stack_global("builtins", "getattr") + b"h\x00" + oracle.unicode("load") + b"\x86R)R0"
    data = (
        b"\x80\x04"
        + oracle.stack_global("pickle", "Unpickler")
        + oracle.stack_global("io", "BytesIO")
        + _binbytes(first + second)
        + b"\x85R\x85R\x94"
        + load
        + load
        + b"N."
    )
    description = describe_pickle(data)
    assert f"    {SYSTEM}('true')" in description.lines() or f"  {SYSTEM}('true')" in description.lines()
    assert description.complete


def test_the_budget_is_one_for_all_nested_readings():
    # A loader that loads itself ever deeper: the whole description stays within one budget.
    data = _SYSTEM_PICKLE
    for _ in range(6):
        data = b"\x80\x04" + oracle.stack_global("pickle", "loads") + _binbytes(data) + b"\x85R."
    description = describe_pickle(data)
    assert not description.complete
    assert description.stopped_because == Reason(Why.INNER_TOO_DEEP)


def test_trial_readings_of_handed_bytes_share_the_one_budget(monkeypatch):
    # Bytes handed to a function that is not followed are read on trial, and so are the bytes
    # handed on within them: where each level hands the next level's bytes on twice (through the
    # memo), readings with a budget of their own would double with each level.
    data = _SYSTEM_PICKLE
    for _ in range(14):
        system = oracle.stack_global("posix", "system") + b"\x94"  # memo 0
        data = b"\x80\x04" + system + _binbytes(data) + b"\x94\x85R0" + b"h\x00h\x01\x85R0N."
    reads = []
    read = _run._Run.read
    monkeypatch.setattr(_run._Run, "read", lambda run, *args: reads.append(args) or read(run, *args))
    description = describe_pickle(data)
    assert len(reads) <= 1 + LIMITS.budget["readings"][1]
    assert not description.complete


def test_describe_leaves_copyreg_in_sys_modules_for_every_thread():
    seen = set()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            seen.add(id(sys.modules["copyreg"]))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(3):
            threading.Thread(target=describe_pickle, args=(_SYSTEM_PICKLE,)).start()
    finally:
        stop.set()
        watcher.join()
    assert seen == {id(copyreg)}


class Mine:
    pass


def test_the_verdict_imports_nothing_that_only_the_pickle_names(run_python):
    # An object of a class that the pickle names, built: telling whether it is the load's own
    # would take importing the class, which only an allowed class may cost.
    data = b"\x80\x04" + oracle.stack_global("tabnanny", "NannyNag") + b")\x81}b."
    out = run_python(
        f"""
        import sys
        from hexpickle.describe import describe_pickle
        print(describe_pickle({data!r}).unsafe, "tabnanny" in sys.modules)
        """
    )
    assert out == "('tabnanny.NannyNag',) False\n"


def test_the_modules_of_describe_import_one_another_one_way():
    # Each file is read after those it imports; _policy, which restricted shares, imports none.
    import ast
    import graphlib
    import pathlib

    import hexpickle._policy
    import hexpickle.describe

    def imported(path):
        tree = ast.parse(pathlib.Path(path).read_text())
        return {
            node.module.rpartition(".")[2]
            for node in ast.walk(tree)  # imports within functions and under TYPE_CHECKING too
            if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("hexpickle.describe.")
        }

    folder = pathlib.Path(hexpickle.describe.__path__[0])
    graph = {path.stem: imported(path) for path in folder.glob("*.py")}
    assert set(graph) >= {"_run", "_catalogue", "_standins", "_report", "_values"}
    graphlib.TopologicalSorter(graph).prepare()  # raises CycleError for a cycle
    policy = ast.parse(pathlib.Path(hexpickle._policy.__file__).read_text())
    modules = {node.module for node in ast.walk(policy) if isinstance(node, ast.ImportFrom)}
    modules |= {
        alias.name for node in ast.walk(policy) if isinstance(node, ast.Import) for alias in node.names
    }
    assert not {module for module in modules if (module or "").startswith("hexpickle.describe")}


SG, TEXT = oracle.stack_global, oracle.unicode
# What a model makes of a call, as the callable it stands for would: one row for each rule of a
# handler that nothing else shows.
MODELLED_CALLS = {
    # copyreg.__newobj_ex__(cls, args, kwargs) builds with the keywords.
    "newobj-ex-keywords": (
        b"\x80\x04"
        + SG("posix", "system")
        + SG("copyreg", "__newobj_ex__")
        + SG("datetime", "timedelta")
        + b")}"
        + TEXT("days")
        + b"K\x01s\x87R\x85R.",
        "lines",
        (
            "copyreg.__newobj_ex__(datetime.timedelta, (), {'days': 1})",
            "posix.system(datetime.timedelta(days=1))",
        ),
    ),
    # __import__ without a fromlist returns the top-level package.
    "import-gives-the-top-package": (
        b"\x80\x04" + SG("builtins", "__import__") + TEXT("xml.sax") + b"\x85R)R.",
        "lines",
        ("builtins.__import__('xml.sax')", "xml()"),
    ),
    # A lookup on a global is recorded with the global's name.
    "lookup-on-a-global": (
        b"\x80\x04"
        + SG("builtins", "getattr")
        + SG("importlib", "import_module")
        + TEXT("os")
        + b"\x85R"
        + TEXT("system")
        + b"\x86R.",
        "lookups",
        (("os", "system"),),
    ),
    # setattr on a module rebinds its names: what io.BytesIO is bound to is no longer known.
    "setattr-rebinds-a-modules-names": (
        b"\x80\x04"
        + SG("builtins", "setattr")
        + SG("importlib", "import_module")
        + TEXT("io")
        + b"\x85R"
        + TEXT("BytesIO")
        + SG("posix", "system")
        + b"\x87R0"
        + SG("io", "BytesIO")
        + oracle.binbytes(b"x")
        + b"\x85R.",
        "unfollowed",
        ("io.BytesIO",),
    ),
    # A loader refuses hex text before reading it: the note is the inner reading's, a level deeper.
    "hex-loader-refuses": (
        b"\x80\x04" + SG("hexpickle.text.hex", "decode") + TEXT("zz1") + b"\x85R.",
        "lines",
        ("hexpickle.text.hex.decode('zz1')", "  (refused: Hex string must have an even length)"),
    ),
    # dill's _load_type of a built-in's name is that built-in, a default-set type here.
    "load-type-of-a-builtin": (
        b"\x80\x04" + SG("dill._dill", "_load_type") + TEXT("int") + b"\x85R" + TEXT("5") + b"\x85R.",
        "lines",
        ("dill._dill._load_type('int')", "dill._dill._load_type(...)('5') → 5"),
    ),
    # copyreg._reconstructor(cls, base, state) runs base.__init__ as well as cls.__new__.
    "reconstructor-runs-the-bases-init": (
        b"\x80\x04"
        + SG("copyreg", "_reconstructor")
        + SG("decimal", "Context")
        + SG("decimal", "Context")
        + b"N\x87R.",
        "unfollowed",
        ("decimal.Context.__init__", "decimal.Context.__new__"),
    ),
    # What is changed, as it was made, and the act: extend on a global, BUILD on what __new__ made.
    "extend-a-global": (
        b"\x80\x04" + SG("colorsys", "ONE_THIRD") + b"(K\x01e.",
        "changes",
        (Change(Made.GLOBAL, "colorsys.ONE_THIRD", Act.ADD_ITEMS),),
    ),
    "build-what-new-made": (
        b"\x80\x04" + SG("decimal", "Context") + b")\x81}b.",
        "changes",
        (Change(Made.NEW, "decimal.Context", Act.SET_STATE),),
    ),
}


@pytest.mark.parametrize("name", MODELLED_CALLS)
def test_a_model_makes_of_a_call_what_its_callable_would(name):
    data, field, expected = MODELLED_CALLS[name]
    description = describe_pickle(data)
    assert description.complete
    assert (description.lines() if field == "lines" else getattr(description, field)) == expected
