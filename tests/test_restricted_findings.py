"""What an outside review found restricted.decode to let through, each a row checked against the
real thing: the text loaded in a child process (tests/load_child.py), under an audit hook and
with a snapshot of the state it could change, once by hexpickle.text.hex.decode, which must show
the harm, and once by hexpickle.restricted.decode, which must refuse it before anything happens.
"""

import collections
import decimal
import functools
import json
import pickle
import subprocess
import sys
import textwrap
import typing
from pathlib import Path

import oracle
import pytest

from hexpickle import restricted
from hexpickle._policy import Refused
from hexpickle.restricted import ForbiddenGlobal, decode

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode
TESTS = Path(__file__).parent
FORBIDDEN = "hexpickle.restricted.ForbiddenGlobal"


def _list(*items: bytes) -> bytes:
    return b"](" + b"".join(items) + b"e"


def _dag(levels: int, close: bytes = b"l", base: bytes = b"]") -> bytes:
    """A list (close TUPLE: a tuple) of two references to one of two references ..., levels
    deep: its str writes 2**levels items, and hashing the tuple walks as many."""
    out = base + b"\x940"
    for level in range(levels):
        out += b"(h" + bytes([level]) + b"h" + bytes([level]) + close + b"\x940"
    return out + b"h" + bytes([levels])


def _squared_fractions(levels: int) -> bytes:
    """Fraction(x, Fraction(1, x)), which is x squared, levels times over, from x of 3,000 digits
    (few enough levels that the references to x stay within the allowance)."""
    out = _G("fractions", "Fraction") + b"\x94" + _long(10**3000) + b"\x94"
    for below in range(1, levels + 1):
        step = b"h" + bytes([below])
        out += b"h\x00" + step + b"h\x00K\x01" + step + b"\x86R\x86R\x94"
    return out


def _tuples_of_lists(levels: int) -> bytes:
    """builtins.tuple called on a list of two references to the tuple it made before, levels
    times, each result left on the stack."""
    out = _G("builtins", "tuple") + b"\x94K\x01\x94"
    for below in range(1, levels + 1):
        out += b"h\x00](h" + bytes([below]) + b"h" + bytes([below]) + b"e\x85R\x94"
    return out


def _long(value: int) -> bytes:
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    if len(data) > 255:  # LONG4
        return b"\x8b" + len(data).to_bytes(4, "little") + data
    return b"\x8a" + bytes([len(data)]) + data


# name: (allow, pickle, what decode does that restricted.decode must not: an audit event, a
# changed state, or how the load ends)
FINDINGS = {
    "get-attr-falls-back-to-builtins": (
        ["zoneinfo.ZoneInfo"],
        b"\x80\x04"
        + _G("dill._dill", "_get_attr")
        + _G("zoneinfo", "ZoneInfo")
        + _U("eval")
        + b"\x86R"
        + _U("__import__('os').system('true')")
        + b"\x85R.",
        ("event", "os.system"),
    ),
    "a-method-clears-the-class-cache": (
        ["zoneinfo.ZoneInfo"],
        b"\x80\x04"
        + _G("builtins", "getattr")
        + _G("zoneinfo", "ZoneInfo")
        + _U("clear_cache")
        + b"\x86R)R.",
        ("changed", "zoneinfo cache"),
    ),
    "a-method-adds-an-enum-alias": (
        ["oracle.Colour"],
        b"\x80\x04"
        + _G("builtins", "getattr")
        + _G("oracle", "Colour")
        + _U("_add_value_alias_")
        + b"\x86R"
        + _G("oracle", "Colour")
        + b"K\x01\x85RKc\x86R.",
        ("changed", "enum"),
    ),
    "newobj-ex-unpacks-a-list-of-a-range": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", "tuple")
        + _list(_G("builtins", "range") + b"J" + (40_000_000).to_bytes(4, "little") + b"\x85R")
        + b"}\x87R.",
        ("ended", "memory"),
    ),
    "newobj-ex-bytes-of-3-gib": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", "bytes")
        + _list(_long(3 << 30))
        + b"}\x87R.",
        ("ended", "memory"),
    ),
    "newobj-ex-fraction-exponent": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("fractions", "Fraction")
        + _list(_U("1e999999999"))
        + b"}\x87R.",
        ("ended", "time"),
    ),
    "newobj-ex-opcode-fraction-keyword": (
        [],
        b"\x80\x04" + _G("fractions", "Fraction") + b")}" + _U("numerator") + _U("1e999999999") + b"s\x92.",
        ("ended", "time"),
    ),
    "str-of-a-dag-by-keyword": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", "str")
        + b")}"
        + _U("object")
        + _dag(40)
        + b"s\x87R.",
        ("ended", "time"),
    ),
    "reconstructor-builds-an-ordered-dict-on-dict": (
        [],
        b"\x80\x04"
        + _G("copyreg", "_reconstructor")
        + _G("collections", "OrderedDict")
        + _G("builtins", "dict")
        + b"}("
        + _U("a")
        + b"K\x01"
        + _U("b")
        + b"K\x02u\x87R."
        + b"",
        ("ended", None),  # loads an OrderedDict whose iteration is empty: see the test below
    ),
    # The module and name of a STACK_GLOBAL that calls build: decode imports what they spell.
    "stack-global-of-strings-that-calls-built": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", "str")
        + _list(_U("posix"))
        + b"}\x87R"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", "str")
        + _list(_U("system"))
        + b"}\x87R\x93"
        + _U("true")
        + b"\x85R.",
        ("event", "os.system"),
    ),
    # A type that dill's _load_type hands out, called on a size: bytearray(2**40).
    "a-loaded-type-called-on-a-size": (
        [],
        b"\x80\x04"
        + _G("dill._dill", "_load_type")
        + _U("bytearray")
        + b"\x85R"
        + _long(1 << 40)
        + b"\x85R.",
        ("ended", "memory"),
    ),
    # DUP of a class, then BUILD on it: the class's own attributes.
    "build-on-a-duplicated-class": (
        [],
        b"\x80\x04"
        + _G("collections", "Counter")
        + b"2N}"
        + _U("__init__")
        + _G("builtins", "object")
        + b"s\x86b0.",
        ("changed", "counter"),
    ),
    # Hashing a tuple walks every reference in it, over and over: a set of one tuple of two
    # references to a tuple of two ..., 40 deep, takes 2**40 steps, in plain pickle as in decode.
    "a-set-of-a-tuple-of-references": (
        [],
        b"\x80\x04\x8f(" + _dag(40, b"t", b"K\x01") + b"\x90.",
        ("ended", "time"),
    ),
    "a-set-of-tuples-called-on-lists": (
        [],
        b"\x80\x04\x8f(" + _tuples_of_lists(40) + b"\x90.",
        ("ended", "time"),
    ),
    "fraction-of-fractions-squares-its-digits": (
        [],
        b"\x80\x04" + _squared_fractions(12) + b".",
        ("ended", "time"),
    ),
    # str of an int of 4,299 digits, the most that str writes, 60,000 times over.
    "str-of-a-large-int-again-and-again": (
        [],
        b"\x80\x04"
        + _G("builtins", "str")
        + b"\x94"
        + _G("builtins", "int")
        + _U("9" * 4299)
        + b"\x85R\x94"
        + b"h\x00h\x01\x85R0" * 60_000
        + b"N.",
        ("ended", "time"),
    ),
    # A set of tuples that builtins.tuple built, each of two references to the one before, from
    # tuple(range(1,500,000)): the pass over the opcodes sees 13 small calls.
    "a-set-of-tuples-doubled-from-a-range": (
        [],
        b"\x80\x04\x8f(" + oracle.doubled_tuples_of_a_range(12, 1_500_000, 100_000) + b"\x90.",
        ("ended", "time"),
    ),
    # Allowed subclasses of the default set's constructors that leave their reading as it is,
    # called by REDUCE: each reads what the text gives it as its base does.
    "an-allowed-fraction-subclass-called-on-a-far-exponent": (
        ["oracle.Money"],
        b"\x80\x04" + _G("oracle", "Money") + _U("1e999999999") + b"\x85R.",
        ("ended", "time"),
    ),
    "an-allowed-list-subclass-called-on-a-long-range": (
        ["oracle.Bag"],
        b"\x80\x04" + _G("oracle", "Bag") + _G("builtins", "range") + _long(2**62) + b"\x85R\x85R.",
        ("ended", "memory"),
    ),
    "an-allowed-bytes-subclass-called-on-3-gib": (
        ["oracle.Blob"],
        b"\x80\x04" + _G("oracle", "Blob") + _long(3 << 30) + b"\x85R.",
        ("ended", "memory"),
    ),
    "import-module-with-a-bad-package": (
        [],
        b"\x80\x04" + _G("importlib", "import_module") + _U(".x") + b"K\x05\x86R.",
        ("ended", "builtins.TypeError"),
    ),
}


@pytest.fixture(scope="module")
def outcomes():
    rows = [(data, allow) for allow, data, _ in FINDINGS.values()]
    pairs = zip(oracle.load_in_child("decode", rows), oracle.load_in_child("restricted", rows), strict=True)
    return dict(zip(FINDINGS, pairs, strict=True))


@pytest.mark.spawns
@pytest.mark.parametrize("name", FINDINGS)
def test_what_decode_does_restricted_decode_refuses_before_it_happens(name, outcomes):
    allow, data, (kind, what) = FINDINGS[name]
    real, restricted_ = outcomes[name]
    assert oracle.harmed(real, kind, what), real  # the text does what the row says, under decode
    assert restricted_["ended"][0] == FORBIDDEN, restricted_
    assert restricted_["changed"] == []
    assert not [event for event in restricted_["events"] if event[0] != "import"], restricted_["events"]
    imported = {name for event, name in restricted_["events"] if event == "import"}
    assert imported <= {"fractions", "decimal", "numbers", "zoneinfo", "oracle"}, imported
    # hexpickle check gives restricted.decode's own answer.
    assert str(restricted.check(data, allow).refusal) == restricted_["ended"][1]


# Refusals whose message would write out what the text gave: a list of two references to a list of
# two ... (str of it writes 2**40 items), or a long name given a thousand times.
_WRITTEN_OUT = {
    "a-lookup-of-a-name-that-is-a-list": (
        ["zoneinfo.ZoneInfo"],
        b"\x80\x04" + _G("builtins", "getattr") + _G("zoneinfo", "ZoneInfo") + _dag(40) + b"\x86R.",
    ),
    "str-of-bytes-in-an-encoding-that-is-a-list": (
        [],
        b"\x80\x04" + _G("builtins", "str") + b"C\x01x" + _dag(40) + b"\x86R.",
    ),
    "a-named-tuple-of-other-fields": (
        ["oracle.Pair"],
        b"\x80\x04"
        + _G("dill._dill", "_create_namedtuple")
        + _U("Pair")
        + b"]("
        + _U("f" * 10_000)
        + b"\x94"
        + b"h\x00" * 999
        + b"e"
        + _U("oracle")
        + b"\x87R.",
    ),
}


@pytest.mark.spawns
def test_a_refusal_says_what_the_text_gave_in_few_characters():
    rows = [(data, allow) for allow, data in _WRITTEN_OUT.values()]
    wrong = {}
    for name, outcome in zip(_WRITTEN_OUT, oracle.load_in_child("restricted", rows), strict=True):
        kind, message = outcome["ended"] if isinstance(outcome["ended"], list) else (outcome["ended"], "")
        if kind != FORBIDDEN or len(message) >= 1_000:
            wrong[name] = (kind, len(message), message[:100])
    assert wrong == {}


@pytest.mark.parametrize(
    "data",
    [
        b"\x80\x04" + _G("decimal", "Decimal") + _U("abc") + b"\x85R.",
        b"\x80\x04" + _G("copyreg", "__newobj__") + _G("decimal", "Decimal") + _U("abc") + b"\x86R.",
    ],
    ids=["called", "by-newobj"],
)
@pytest.mark.parametrize("trapped", [True, False], ids=["trapped", "not-trapped"])
def test_a_malformed_decimal_signals_as_in_the_callers_context_and_leaves_it_alone(data, trapped):
    from hexpickle.describe import describe_pickle

    with decimal.localcontext() as context:
        context.traps[decimal.InvalidOperation] = trapped
        context.clear_flags()
        if trapped:
            with pytest.raises(pickle.UnpicklingError, match="InvalidOperation"):
                decode(data.hex())
        else:
            assert decode(data.hex()).is_nan()
        describe_pickle(data)
        assert not any(context.flags.values())


def test_a_computed_global_is_refused_as_unknown_before_the_load():
    data = FINDINGS["stack-global-of-strings-that-calls-built"][1]
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex())
    assert excinfo.value.name == "<unknown global>"


@pytest.mark.parametrize(
    ("value", "allow", "name"),
    [
        # pickle writes the class once, memoized: called for the object, and an item of the list.
        ([set, {1, 2}], [], "builtins.set"),
        ([oracle.Money, oracle.Money(1, 3)], ["oracle.Money"], "oracle.Money"),
    ],
    ids=["default-set", "allowed-subclass"],
)
def test_a_class_both_called_and_kept_as_a_value_is_refused_not_loaded_as_its_guard(value, allow, name):
    data = pickle.dumps(value, protocol=2)
    assert pickle.loads(data) == value
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex(), allow=allow)
    assert excinfo.value.name == name
    assert "both calls" in str(excinfo.value)


def test_an_allowed_class_whose_call_is_checked_is_not_made_by_obj():
    # OBJ with no arguments would make it by its __new__ alone, a call by the guard would not
    data = b"\x80\x01(" + oracle.text_global("oracle", "Money") + b"K\x01K\x03o."
    with pytest.raises(ForbiddenGlobal, match="by INST or OBJ") as excinfo:
        decode(data.hex(), allow=["oracle.Money"])
    assert excinfo.value.kind is Refused.CALL
    # a default-set constructor, named in allow or not, is its own guard at OBJ as at a call
    data = b"\x80\x01(" + oracle.text_global("builtins", "set") + b"]K\x01ao."
    assert decode(data.hex()) == decode(data.hex(), allow=["builtins.set"]) == {1}


def test_the_ordered_dict_that_decode_builds_on_dict_is_inconsistent_and_restricted_refuses_it():
    import dill

    data = FINDINGS["reconstructor-builds-an-ordered-dict-on-dict"][1]
    broken = dill.loads(data)
    assert (len(broken), list(broken)) == (2, [])
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex())
    assert excinfo.value.name == "copyreg._reconstructor"


class Version(typing.NamedTuple):
    major: int
    minor: int


@pytest.mark.parametrize(
    ("value", "allow"),
    [
        (oracle.Pair(1, "one"), ["oracle.Pair"]),
        (Version(3, 13), [f"{__name__}.Version"]),
        (functools.partial(oracle.closure, 2), ["oracle.closure", "functools.partial"]),
        # called by REDUCE, as Fraction's __reduce__ writes it: the call is checked, not refused
        ([oracle.Money(1, 3), oracle.Money(-7, 2)], ["oracle.Money"]),
    ],
    ids=["namedtuple", "typing-namedtuple", "partial", "fraction-subclass"],
)
def test_what_was_refused_needlessly_loads_with_its_class_allowed(value, allow):
    import dill

    text = dill.dumps(value).hex()
    loaded = decode(text, allow=allow)
    assert type(loaded) is type(value)
    if isinstance(value, functools.partial):
        assert (loaded.func, loaded.args) == (value.func, value.args)
    else:
        assert loaded == value
    with pytest.raises(ForbiddenGlobal) as excinfo:  # and names what to allow without it
        decode(text, allow=allow[:-1])
    assert f"allow=[{allow[-1]!r}]" in str(excinfo.value)


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (b"\x80\x04" + _G("fractions", "Fraction") + b"K\x01K\x00\x86R.", "ZeroDivisionError"),
        (
            b"\x80\x04" + _G("datetime", "date") + b"M\xea\x07K\rK\x01\x87R.",
            "ValueError: month must be in 1..12",
        ),
    ],
    ids=["fraction-1-0", "date-month-13"],
)
def test_a_text_whose_building_fails_fails_alike_in_check_and_decode(value, error):
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        decode(value.hex())
    assert type(excinfo.value) is pickle.UnpicklingError
    assert str(excinfo.value).startswith(error)
    result = subprocess.run(
        [sys.executable, "-m", "hexpickle", "check", value.hex()], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stderr) == (3, "")
    assert result.stdout == f"text 1: cannot check: building a value fails: {excinfo.value}\n"


@pytest.mark.parametrize(
    ("cls", "keyword", "value"),
    [("bytes", "sauce", b"K\x01"), ("tuple", "iterable", b"]K\x01a"), ("int", "x", _U("1"))],
    ids=["unknown-keyword", "positional-only-by-keyword", "int-x-by-keyword"],
)
def test_a_call_in_a_shape_the_guard_was_not_written_for_is_refused_before_the_call(cls, keyword, value):
    # copyreg.__newobj_ex__(builtins.<cls>, (), {keyword: value})
    data = (
        b"\x80\x04"
        + _G("copyreg", "__newobj_ex__")
        + _G("builtins", cls)
        + b")}"
        + _U(keyword)
        + value
        + b"s\x87R."
    )
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex())
    assert "in a shape the loader does not take" in str(excinfo.value)
    assert excinfo.value.kind is Refused.CALL  # a form the loader does not take, not a size


def test_the_load_refuses_a_global_that_the_reading_before_it_did_not_find():
    import dill

    from hexpickle.restricted import _admitted, _Restricted, _shape_of, allowed

    def load(data, **changed):
        admission = _admitted(data, _shape_of(data), allowed(()))
        (occurrence,) = admission.occurrences
        changed_admission = admission._replace(occurrences=(occurrence._replace(**changed),))
        return _Restricted.of(data, changed_admission, allowed(()), dill).load()

    ordered = pickle.dumps(collections.OrderedDict(a=1), protocol=4)
    python2 = b"\x80\x02c__builtin__\nset\n)R."  # builtins.set, renamed below protocol 3
    assert (load(ordered), load(python2)) == (collections.OrderedDict(a=1), set())
    with pytest.raises(ForbiddenGlobal):  # a global the reading did not list
        load(ordered, name="Counter")
    with pytest.raises(ForbiddenGlobal):  # a rename the reading did not find
        load(python2, imported="builtins.frozenset")


def test_a_text_without_globals_reads_its_frames_as_decode_does():
    # A BINBYTES whose length runs past its frame: read from a stream, as decode reads, the
    # frame's rest is dropped and the length read afresh after it.
    data = oracle.frame_straddle(oracle.binbytes(b"hidden"), then=b"")
    from hexpickle.text import hex as codec

    assert decode(data.hex()) == codec.decode(data.hex())


def test_what_was_admitted_for_a_larger_text_is_not_taken_for_a_smaller_one():
    # NEWOBJ of bytes on 70,000: within the allowance of a text of some kilobytes, past that of
    # one of some bytes, whose opcodes are the same.
    newobj = b"\x80\x04" + _G("builtins", "bytes") + b"J" + (70_000).to_bytes(4, "little") + b"\x85\x81."
    assert len(decode((newobj + b"\x00" * 8_000).hex())) == 70_000
    with pytest.raises(ForbiddenGlobal):
        decode(newobj.hex())


@pytest.mark.parametrize("opcode", [b"\x8e", b"\x96"], ids=["binbytes8", "bytearray8"])
def test_a_length_past_the_text_is_refused_before_the_unpickler_allocates_it(opcode):
    data = b"\x80\x05" + opcode + (1 << 40).to_bytes(8, "little") + b"abc."
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        decode(data.hex())
    assert str(excinfo.value) == "pickle data was truncated"


# A judgement is remembered by the text's shape and the allow-list; each row changes something
# else that the judgement read (an allowed class's __new__, whether an allowed class imports)
# between a first decode of the text and a second. The real judgement is the one a fresh
# interpreter makes of the second decode alone; the row's last part tells what dill's own load of
# the text does to the object the row watches.
_REMEMBERED_PAST_WHAT_IT_READ = {
    # NEWOBJ of an allowed class whose __new__ comes to hand out an object of the program's own:
    # BUILD then sets the state of that object, outside the load.
    "new-of-an-allowed-class-that-changed": """
        TEXT = program(Build(NewObj(Global("rv_app", "Point")), {"x": 1}))
        ALLOW = [Point]
        SHARED = object.__new__(Point)
        def change():
            Point.__new__ = staticmethod(lambda cls, *args: SHARED)
        def watched():
            return sorted(vars(SHARED))
    """,
    # A class allowed by name whose name comes to be bound to another class, whose __new__ hands
    # out an object of the program's own: the load imports the class the name is bound to now.
    "allowed-name-bound-to-another-class": """
        TEXT = program(Build(NewObj(Global("rv_app", "Point")), {"x": 1}))
        ALLOW = ["rv_app.Point"]
        SHARED = None
        def change():
            global SHARED
            class Point:
                def __new__(cls, *args):
                    return SHARED
            Point.__module__, Point.__qualname__ = "rv_app", "Point"
            mod.Point = Point
            SHARED = object.__new__(Point)
        def watched():
            return sorted(vars(SHARED))
    """,
    # A call of an allowed list subclass whose own __init__ (the program's code) is removed:
    # list's __init__ then reads what the text gives it, past the text's allowance.
    "call-of-an-allowed-class-whose-init-changed": """
        TEXT = program(Call(Global("rv_app", "Bag"), Call(Global("builtins", "range"), 10**6)))
        class Bag(list):
            def __init__(self, *args):
                pass
        Bag.__module__ = "rv_app"
        mod.Bag = Bag
        ALLOW = [Bag]
        def change():
            del Bag.__init__
        def watched():
            return None
    """,
    # An allowed class that did not import at the first decode, and does at the second.
    "allowed-class-that-came-to-import": """
        TEXT = program(Build(NewObj(Global("rv_later", "Thing")), {"x": 1}))
        ALLOW = ["rv_later.Thing"]
        def change():
            folder = tempfile.mkdtemp()
            with open(os.path.join(folder, "rv_later.py"), "w") as module:
                module.write("class Thing:\\n    pass\\n")
            sys.path.insert(0, folder)
            importlib.invalidate_caches()
        def watched():
            return None
    """,
}

_REMEMBERED_DRIVER = """
    import importlib, json, os, sys, tempfile, textwrap, types
    sys.path.insert(0, {tests!r})
    import dill
    from assembler import Build, Call, Global, NewObj, program
    from hexpickle import restricted

    mod = types.ModuleType("rv_app")  # a module of the program's own, with a class
    sys.modules["rv_app"] = mod
    class Point:
        pass
    Point.__module__ = "rv_app"
    mod.Point = Point
    exec(textwrap.dedent({row!r}))

    def outcome():
        try:
            value = restricted.decode(TEXT.hex(), allow=ALLOW)
        except restricted.ForbiddenGlobal as refused:
            return ["refused", refused.kind.value]
        return ["loaded", type(value).__name__]

    if {prime}:
        outcome()
    change()
    judged = [outcome(), watched()]
    dill.loads(TEXT)
    print(json.dumps([judged, watched()]))
"""


@pytest.mark.parametrize("name", _REMEMBERED_PAST_WHAT_IT_READ)
def test_a_remembered_judgement_holds_no_longer_than_what_it_read(name, run_python):
    def run(prime: bool) -> list:
        code = _REMEMBERED_DRIVER.format(
            tests=str(TESTS), row=_REMEMBERED_PAST_WHAT_IT_READ[name], prime=prime
        )
        return json.loads(run_python(code))

    fresh, after_dill = run(prime=False)
    if fresh[1] is not None:  # the row's object: dill's load changes it, a fresh decode does not
        assert (fresh[1], after_dill) == ([], ["x"])
    assert run(prime=True)[0] == fresh


_REENTERED = """
    import builtins, json, sys
    sys.path.insert(0, {tests!r})
    from assembler import Global, NewObj, program
    from hexpickle import restricted

    # A LONG1 in a NEWOBJ's arguments: describing it imports, through builtins.__import__.
    OUTER = program(NewObj(Global("datetime", "datetime"), (2**70,)))
    INNER = program([NewObj(Global("datetime", "date"), (2000, 1, day)) for day in range(1, 29)] * {times})

    def outcome():
        try:
            restricted.decode(OUTER.hex())
        except Exception as error:
            return type(error).__name__ + ": " + str(error)
        return "loaded"

    original = builtins.__import__
    busy = []

    def importing(*args, **kwargs):  # a Python import hook that itself decodes a text
        if not busy:
            busy.append(True)
            try:
                restricted.check(INNER)
            finally:
                busy.clear()
        return original(*args, **kwargs)

    builtins.__import__ = importing
    try:
        hooked = outcome()
    finally:
        builtins.__import__ = original
    restricted._ADMITTED.clear()
    print(json.dumps([hooked, outcome()]))
"""


@pytest.mark.parametrize("times", [10, 40])
def test_a_decode_within_the_reading_of_another_leaves_it_alone(times):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_REENTERED.format(tests=str(TESTS), times=times))],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    hooked, plain = json.loads(result.stdout)
    assert hooked == plain
