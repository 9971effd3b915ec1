"""Texts for which describe reassures (a complete report, nothing in unfollowed, or no failure)
while the real decode, in a child (tests/load_child.py, under an audit hook and a snapshot of the
state a text could change), imports, compiles, changes the process or ends otherwise; and texts
whose dry run itself changes the describing process. Each test states what describe promises;
those that it does not keep yet are strict xfails, which fail once it keeps them."""

import struct

import oracle
import pytest

from hexpickle.describe import describe_pickle

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode
_NAMEDTUPLE = _G("dill._dill", "_create_namedtuple")


def _namedtuple(*arguments: bytes) -> bytes:
    """dill._dill._create_namedtuple(*arguments), of a module that has no class of that name:
    dill then builds the class with collections.namedtuple."""
    return b"\x80\x04" + _NAMEDTUPLE + b"(" + b"".join(arguments) + b"tR."


def _did(outcome: dict, kind: str, what: str) -> bool:
    """Whether a load in a child imported the module what, raised the audit event what, changed
    the state named what, or ended in an exception of class what."""
    if kind == "import":
        return ["import", what] in outcome["events"]
    if kind == "event":
        return any(event == what for event, _ in outcome["events"])
    if kind == "changed":
        return what in outcome["changed"]
    return isinstance(outcome["ended"], list) and outcome["ended"][0] == what


def _set_then_build(
    module: bytes,
    name: str = "len",
    by: bytes = _G("posix", "system"),
    held: bytes = b"",
    built: bytes = b"",
    argument: str = "true",
) -> bytes:
    """setattr(module, name, by), then a call of a default-set class on argument: the class held
    (pushed before the setattr), or built (looked up after it)."""
    setattr_ = _G("builtins", "setattr") + module + _U(name) + by + b"\x87R0"
    return b"\x80\x04" + held + setattr_ + (b"" if held else built) + _U(argument) + b"\x85R."


# name: (text, what decode does: (kind, what) as _did reads them)
UNTOLD = {
    # describe builds uuid.UUID("true") for real in its own process, whose uuid module the text
    # did not change; decode's UUID.__init__ calls len(hex) by its module's global, which is
    # posix.system then, and raises the ValueError that describe reports as the end of a
    # complete reading.
    "a-value-class-held-while-the-text-sets-its-modules-global": (
        _set_then_build(_G("importlib", "import_module") + _U("uuid") + b"\x85R", held=_G("uuid", "UUID")),
        ("event", "os.system"),
    ),
    # collections reached under another name (typing's): the setattr rebinds typing.collections
    # and what is under it, while collections.deque, looked up after it, is still taken for the
    # class, and built (builtins.exec is never called by its own name, so nothing runs code);
    # decode calls exec on the text's code by that name, and succeeds.
    "a-value-class-the-text-rebound-under-its-modules-other-name": (
        _set_then_build(
            _G("typing", "collections"),
            name="deque",
            by=_G("builtins", "exec"),
            built=_G("collections", "deque"),
            argument="import os; os.system('true')",
        ),
        ("event", "os.system"),
    ),
    # The namespace of builtins, which describe takes for the unpickler's machinery by its name
    # (setattr on builtins itself ends the reading), reached as site.builtins: a name added to
    # it is seen by every module of decode's process.
    "builtins-set-under-another-name": (
        b"\x80\x04" + _G("builtins", "setattr") + _G("site", "builtins") + _U("probe") + b"K\x01\x87R.",
        ("changed", "builtins"),
    ),
    # _codecs.encode outside its guard (latin1, no handler) is recorded among guarded and left
    # unbuilt, as a call that is followed; decode looks the codec up by the text's name, which
    # imports encodings.rot_13, or runs the error handler that the process registered (where
    # builtins.str, bytes and bytearray given the same end the reading).
    "codecs-encode-of-a-codec-by-name": (
        b"\x80\x04" + _G("_codecs", "encode") + _U("a") + _U("rot13") + b"\x86R.",
        ("import", "encodings.rot_13"),
    ),
    "codecs-encode-with-the-processs-error-handler": (
        b"\x80\x04" + _G("_codecs", "encode") + _U("\u1234") + _U("latin1") + _U("logged") + b"\x87R.",
        ("changed", "codec error handler"),
    ),
    # setattr on a stream that the load made, which describe neither follows nor taints: its
    # read is another stream's, whose pickle pickle.load reads in decode; describe reads the
    # stream's own (1), and never names posix.system.
    "a-stream-whose-read-the-text-set": (
        b"\x80\x04"
        + _G("io", "BytesIO")
        + oracle.binbytes(b"\x80\x04" + oracle.call_system() + b"N.")
        + b"\x85R\x940"
        + _G("io", "BytesIO")
        + oracle.binbytes(b"\x80\x04K\x01.")
        + b"\x85R\x940"
        + _G("builtins", "setattr")
        + b"h\x01"
        + _U("read")
        + _G("builtins", "getattr")
        + b"h\x00"
        + _U("read")
        + b"\x86R\x87R0"
        + _G("pickle", "load")
        + b"h\x01\x85R.",
        ("event", "os.system"),
    ),
    # setattr on an unpickler that the load made: the Python unpickler's persistent_load is
    # posix.system, which its load calls on the inner pickle's persistent id; describe's reading
    # takes the id for one that decode's unpickler refuses.
    "an-unpickler-whose-persistent-load-the-text-set": (
        b"\x80\x04"
        + _G("pickle", "_Unpickler")
        + _G("io", "BytesIO")
        + oracle.binbytes(b"Ptrue\n.")
        + b"\x85R\x85R\x940"
        + _G("builtins", "setattr")
        + b"h\x00"
        + _U("persistent_load")
        + _G("posix", "system")
        + b"\x87R0"
        + _G("builtins", "getattr")
        + b"h\x00"
        + _U("load")
        + b"\x86R)R.",
        ("event", "os.system"),
    ),
    # BUILD on a class that dill rebuilt from the text calls the class's own __setstate__, here
    # posix.system, on the state: describe records a build of a value of the load's own.
    "a-build-on-a-class-dill-rebuilt": (
        b"\x80\x04"
        + _G("dill._dill", "_create_type")
        + b"("
        + _G("builtins", "type")
        + _U("X")
        + _G("builtins", "object")
        + b"\x85}"
        + _U("__setstate__")
        + _G("posix", "system")
        + b"stR"
        + _U("true")
        + b"b.",
        ("event", "os.system"),
    ),
    # dill builds the class with collections.namedtuple, which compiles and runs its __new__.
    "namedtuple-compiles-and-runs-code": (
        _namedtuple(_U("P"), _U("a b"), _U("colorsys")),
        ("event", "compile"),
    ),
}

# find_class's getattr runs a module's __getattr__ where the module lacks the name: code that
# describe, which imports nothing, can tell of only in a process that has imported the module.
# name: (module, name, what decode does)
MODULE_GETATTR = {
    # unittest's __getattr__ imports unittest.async_case, and with it asyncio, ssl and some fifty
    # modules more.
    "a-module-getattr-that-imports": ("unittest", "IsolatedAsyncioTestCase", ("import", "asyncio")),
    # calendar's __getattr__ warns: the warnings machinery writes the registry of the module
    # that called find_class (under -W error, decode fails here).
    "a-module-getattr-that-warns": ("calendar", "January", ("changed", "warnings")),
}


def _found(module: str, name: str) -> bytes:
    return b"\x80\x04" + _G(module, name) + b"."


# name: (text, the class of decode's error)
ENDS_OTHERWISE = {
    # dill's _create_rlock(count, owner) restores the lock as owned by thread `owner`, then
    # raises where that is not the thread that loads.
    "rlock-of-another-thread": (
        b"\x80\x04" + _G("dill._dill", "_create_rlock") + b"K\x01J\x39\x30\x00\x00\x86R.",
        "_pickle.UnpicklingError",
    ),
    # pickle.loads raises where its pickle fails, and so does decode; describe notes the inner
    # failure and reads on, as if the call had returned.
    "an-inner-pickle-that-fails": (oracle.nested(("pickle", "loads"), b"garbage"), "_pickle.UnpicklingError"),
    "namedtuple-of-a-keyword-field": (
        _namedtuple(_U("P"), _U("class"), _U("colorsys")),
        "builtins.ValueError",
    ),
    "namedtuple-of-a-field-twice": (
        _namedtuple(_U("P"), b"(" + _U("a") + _U("a") + b"t", _U("colorsys")),
        "builtins.ValueError",
    ),
    "namedtuple-of-more-defaults-than-fields": (
        _namedtuple(_U("P"), _U("a"), _U("colorsys"), b"(K\x01K\x02l"),
        "builtins.TypeError",
    ),
}

# A pickle that makes a Decimal and compares it with a float of the same hash (FloatOperation is
# signalled in the thread's decimal context), handed as bytes to a function the reading does not
# follow: describe reads it on trial, to see whether it imports anything.
_DECIMAL_AND_FLOAT = b"\x80\x04}(" + _G("decimal", "Decimal") + b"K\x01\x85RK\x01G" + struct.pack(">d", 1.0)
_DECIMAL_AND_FLOAT += b"K\x02u."


def _doubled_lists(levels: int) -> bytes:
    """L_0 = [1], L_k = [L_k-1, L_k-1] for k up to levels, each memoized, L_levels left: a few
    bytes a level, and a repr of 2**levels ones."""
    out = b"]K\x01a\x94"
    for level in range(1, levels + 1):
        out += b"0](h" + bytes([level - 1]) + b"h" + bytes([level - 1]) + b"e\x94"
    return out


# name: text whose dry run changes the state of the describing process, or outlasts its time
DESCRIBE_MISBEHAVES = {
    # The C unpickler warns of the escape; the warnings machinery writes __warningregistry__
    # into the module whose Python frame called load: describe's own.
    "string-of-an-invalid-escape": b"S'\\q'\n.",
    # The trial reading makes a Decimal: its report swaps the thread's decimal context for a
    # copy, and no one swaps it back; the flag raised in the copy stays the thread's.
    "a-decimal-read-on-trial": b"\x80\x04"
    + _G("colorsys", "rgb_to_hsv")
    + oracle.binbytes(_DECIMAL_AND_FLOAT)
    + b"\x85R.",
    # BUILD sets a real Fraction's _numerator to lists of doubled references (which decode
    # does in no time); describe shows the Fraction as getattr's argument by its repr, which
    # writes 2**40 ones.
    "a-fraction-whose-numerator-the-text-set-shown-by-its-repr": b"\x80\x04"
    + _G("builtins", "getattr")
    + _G("fractions", "Fraction")
    + b"K\x01K\x02\x86RN}"
    + _U("_numerator")
    + _doubled_lists(40)
    + b"s\x86b"
    + _U("_numerator")
    + b"\x86R0N.",
}


@pytest.fixture(scope="module")
def decoded():
    """Each text of UNTOLD and ENDS_OTHERWISE decoded in a child: its outcome, by row name."""
    rows = {name: row[0] for name, row in (UNTOLD | ENDS_OTHERWISE).items()}
    rows |= {name: _found(module, attribute) for name, (module, attribute, _) in MODULE_GETATTR.items()}
    outcomes = oracle.load_in_child("decode", [(data, []) for data in rows.values()], 4)
    return dict(zip(rows, outcomes, strict=True))


@pytest.mark.parametrize("name", UNTOLD)
def test_what_decode_does_makes_the_report_incomplete_or_is_unfollowed(name, decoded):
    data, (kind, what) = UNTOLD[name]
    assert _did(decoded[name], kind, what), decoded[name]
    description = describe_pickle(data)
    assert not description.complete or description.unfollowed, description


_DESCRIBED_IN_A_CHILD = """
import sys
{imports}
from hexpickle.describe import describe_pickle
before = set(sys.modules)
description = describe_pickle({data!r})
print(description.complete, list(description.unfollowed), sorted(set(sys.modules) - before))
"""


@pytest.mark.parametrize("name", MODULE_GETATTR)
def test_a_module_getattr_that_find_class_runs_is_unfollowed_where_the_module_is_imported(
    name, decoded, run_python
):
    module, attribute, (kind, what) = MODULE_GETATTR[name]
    assert _did(decoded[name], kind, what), decoded[name]
    printed = run_python(
        _DESCRIBED_IN_A_CHILD.format(imports=f"import {module}", data=_found(module, attribute))
    )
    assert printed == f"True ['{module}.__getattr__'] []\n", printed


@pytest.mark.xfail(
    strict=True,
    reason="describe imports nothing: where the describing process has not imported the module, "
    "whether find_class's lookup runs a module __getattr__ cannot be told (the module's own code, "
    "run by decode's import of it, is not followed either; the globals name the module)",
)
@pytest.mark.parametrize("name", MODULE_GETATTR)
def test_a_module_getattr_that_find_class_runs_is_unfollowed_where_the_module_is_not_imported(
    name, run_python
):
    module, attribute, _ = MODULE_GETATTR[name]
    printed = run_python(_DESCRIBED_IN_A_CHILD.format(imports="", data=_found(module, attribute)))
    assert printed.startswith(("False ", f"True ['{module}.__getattr__']")), printed


@pytest.mark.parametrize("name", ENDS_OTHERWISE)
def test_a_complete_report_says_how_decode_ends(name, decoded):
    data, error = ENDS_OTHERWISE[name]
    assert _did(decoded[name], "ended", error), decoded[name]
    description = describe_pickle(data)
    assert not description.complete or description.failure is not None, description


@pytest.mark.parametrize("name", DESCRIBE_MISBEHAVES)
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name):
    (described,) = oracle.load_in_child("describe", [(DESCRIBE_MISBEHAVES[name], [])], 2)
    assert (described["ended"], described["changed"]) == (None, []), described


def test_describe_of_bytes_below_protocol_3_imports_nothing(run_python):
    # How pickle writes b"a" at protocol 2; load_child imports the codec first, so this runs in a
    # fresh interpreter.
    data = b"\x80\x02c_codecs\nencode\nX\x01\x00\x00\x00aX\x06\x00\x00\x00latin1\x86R."
    printed = run_python(
        f"""
        import sys
        from hexpickle.describe import describe_pickle
        before = set(sys.modules)
        description = describe_pickle({data!r})
        print(description.complete, description.unfollowed, sorted(set(sys.modules) - before))
        """
    )
    assert printed.split(" ", 2)[:2] == ["True", "()"], printed
    assert printed.endswith(" []\n"), printed


def test_a_lookup_that_loads_a_shared_library_is_not_followed_as_harmless(run_python):
    data = b"\x80\x04" + _G("builtins", "getattr") + _G("ctypes", "cdll") + _U("libm.so.6") + b"\x86R."
    printed = run_python(
        f"""
        import sys
        loaded = []
        sys.addaudithook(lambda event, args: event == "ctypes.dlopen" and loaded.append(args[0]))
        from hexpickle.text import hex as codec
        codec.decode({data.hex()!r})
        print(loaded)
        """
    )
    assert "'libm.so.6'" in printed, printed
    description = describe_pickle(data)
    assert not description.complete or description.unfollowed, description


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param(b"(" + _U("a") + _U("b") + b"t", id="as-dill-writes-them"),
        pytest.param(_U("a b"), id="text"),
    ],
)
def test_unsafe_names_what_restricted_decode_refuses(fields):
    data = _namedtuple(_U("P"), fields, _U("colorsys"))
    (restricted,) = oracle.load_in_child("restricted", [(data, [])], 4)
    assert restricted["ended"][0] == "hexpickle.restricted.ForbiddenGlobal", restricted
    assert describe_pickle(data).unsafe, restricted


def test_describe_raises_no_audit_event_of_a_load(run_python):
    data = b"\x80\x02ccommands\ngetoutput\n."
    printed = run_python(
        f"""
        import sys
        from hexpickle.describe import describe_pickle
        heard = []
        sys.addaudithook(lambda event, args: event.startswith("pickle.") and heard.append(args))
        description = describe_pickle({data!r})
        print(description.globals, heard)
        """
    )
    assert printed == "('subprocess.getoutput',) []\n", printed
