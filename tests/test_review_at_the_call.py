"""Texts that restricted.decode loads though a default-set constructor or helper, given real
arguments that the policy admits, takes time the text's size does not bound, or changes what lies
outside the load (a module imported, a warning's registry written, the caller's decimal flags,
code of the application's run, memory kept): where the policy decided from a model of the call
rather than from the call. That UUID's state is two plain values (UUID.__setstate__ hands
is_safe to an Enum, which writes it out); that a Decimal's digits are its string's (a tuple of
digits has as many as the text gives); that timedelta reads nothing worth charging; that hashing
walks tuples and frozensets alone (a slice, a dict view made a pair); that bool's __new__ reads
nothing; that an allowed Decimal subclass makes Decimals only where the text calls it; that
_codecs.encode, str and isinstance look nothing up in the process.

Each row of ROWS is loaded in a child (tests/load_child.py), under an audit hook, limits and a
snapshot of the state it could change, by decode, which shows the harm, by restricted.decode,
which should refuse it before the harm, and by describe, which should read it within its limits
and change nothing. FRESH holds what only a fresh interpreter shows. What restricted.decode or
describe does not refuse yet is a strict xfail: it documents the hole."""

import collections
import datetime
import decimal
import fractions
import json
import pickle
import struct
import subprocess
import sys
import textwrap
import uuid

import dill
import oracle
import pytest

from hexpickle import restricted
from hexpickle._policy import Refused
from hexpickle.describe import describe_pickle, reason_text

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode


def _doubled_lists(levels: int) -> bytes:
    """L_0 = [], L_k = [L_k-1, L_k-1] at memo k, L_levels left on the stack: its repr writes
    2**levels empty lists, from eight bytes a level. Hashing never walks a list."""
    out = b"]q\x000"
    for level in range(1, levels + 1):
        below = b"h" + bytes([level - 1])
        out += b"(" + below + below + b"lq" + bytes([level]) + b"0"
    return out + b"h" + bytes([levels])


def _uuid_given_state(is_safe: bytes) -> bytes:
    """NEWOBJ of uuid.UUID, then BUILD of {"int": 5, "is_safe": ...}, as pickle writes a UUID at
    protocol 2 and above: UUID.__setstate__ calls SafeUUID(state["is_safe"]), and an Enum called
    on a value that is none of its members writes the value out (repr) in its ValueError."""
    state = b"}(" + _U("int") + b"K\x05" + _U("is_safe") + is_safe + b"u"
    return b"\x80\x04" + _G("uuid", "UUID") + b")\x81" + state + b"b."


def _fraction_of_a_decimal_of_digits(digits: int) -> bytes:
    """Fraction(Decimal((0, (1,) * digits, 1 - digits))): the Decimal's digits come as a tuple
    (True is the digit 1, one byte each), which _exponent reads as no number at all, and its
    adjusted exponent is 0; Fraction reads it by as_integer_ratio, whose conversion and gcd take
    time that grows with the square of the digits."""
    tuple_ = b"K\x00(" + b"\x88" * digits + b"tJ" + (1 - digits).to_bytes(4, "little", signed=True) + b"\x87"
    decimal = _G("decimal", "Decimal") + tuple_ + b"\x85R"
    return b"\x80\x04" + _G("fractions", "Fraction") + decimal + b"\x85R."


def _long(number: int) -> bytes:
    data = number.to_bytes((number.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8b" + len(data).to_bytes(4, "little") + data


def _timedeltas_of_one_large_int(bits: int, calls: int) -> bytes:
    """timedelta(B, -86,400 B) again and again, B an int of that many bits, both written once and
    memoized: each call multiplies and adds them out (a day of microseconds, a second of them)
    before it finds the zero they make, while timedelta is in no table of what a call reads."""
    large = (1 << bits) + 12345
    setup = (
        _G("datetime", "timedelta") + b"\x94" + _long(large) + b"\x94" + _long(-86_400 * large) + b"\x9400"
    )
    return b"\x80\x04" + setup + b"h\x00h\x01h\x02\x86R0" * calls + b"N."


def _decimal_subclass_compared_with_a_float() -> bytes:
    """{copyreg.__newobj__(oracle.Price, "1.5"): 1, 1.5: 2}: the allowed Decimal subclass is only
    __newobj__'s argument, so the judgement never looks at it and runs the load in the caller's
    decimal context; the float key, of the Decimal's hash, is compared with it, which signals
    FloatOperation there."""
    price = _G("copyreg", "__newobj__") + _G("oracle", "Price") + _U("1.5") + b"\x86R"
    return b"\x80\x04}(" + price + b"K\x01G" + struct.pack(">d", 1.5) + b"K\x02u."


_NOT_IMPLEMENTED = _G("builtins", "NotImplemented")


def _doubled_tuple(levels: int) -> bytes:
    """T_0 = (None, None), T_k = (T_k-1, T_k-1) at memo k, all left off the stack: hashing
    T_levels walks 2**(levels + 2) - 1 objects, from five bytes a level."""
    out = b"NN\x86q\x00"
    for level in range(1, levels + 1):
        below = b"h" + bytes([level - 1])
        out += below + below + b"\x86q" + bytes([level])
    return out + b"0"


def _dicts_of_a_values_view(levels: int, calls: int) -> bytes:
    """dict([dict.values({1: T, 2: T})]) again and again, the list memoized once, T a tuple that
    hashing walks 2**(levels + 2) objects of, within the text's allowance (dict.values as dill
    writes it, by _getattr): the view's two items make one pair, whose key, T, dict hashes at
    each call. The dict guard charges the keys of the pairs it knows (lists, tuples, containers
    of two), and nothing for a view."""
    values = (
        _G("dill._dill", "_getattr")
        + _G("builtins", "dict")
        + _U("values")
        + _U("<method 'values' of 'dict' objects>")
        + b"\x87R"
    )
    tuple_ = b"h" + bytes([levels])
    callee, listed = bytes([levels + 1]), bytes([levels + 2])
    out = b"\x80\x04" + _doubled_tuple(levels) + _G("builtins", "dict") + b"q" + callee + b"0"
    out += b"]" + values + b"}(K\x01" + tuple_ + b"K\x02" + tuple_ + b"u\x85Raq" + listed + b"0"
    return out + (b"h" + callee + b"h" + listed + b"\x85R0") * calls + b"N."


def _sets_of_one_hashed_object(levels: int, calls: int, made: str) -> bytes:
    """set([X]) again and again, the list memoized once, T as above, X made as `made` says: a
    slice(T, T, T), hashed as the tuple of its start, stop and step (since Python 3.12), or a
    UUID whose state gives it the int T, hashed as hash(T); either walks T at each call, while
    the set guard weighs any object but a tuple or frozenset as one."""
    tuple_ = b"h" + bytes([levels])
    item = {
        "slice": _G("builtins", "slice") + tuple_ * 3 + b"\x87R",
        "uuid": _G("uuid", "UUID") + b")\x81}(" + _U("int") + tuple_ + b"ub",
    }[made]
    callee, listed = bytes([levels + 1]), bytes([levels + 2])
    out = b"\x80\x04" + _doubled_tuple(levels) + _G("builtins", "set") + b"q" + callee + b"0"
    out += b"]" + item + b"aq" + listed + b"0"
    return out + (b"h" + callee + b"h" + listed + b"\x85R0") * calls + b"N."


# name: (allow, text, what decode does that restricted.decode must not, seconds each load may take)
ROWS = {
    # 404 bytes of text; 2**40 lists written out.
    "uuid-state-gives-safeuuid-a-value-it-writes-out": (
        [],
        _uuid_given_state(_doubled_lists(40)),
        ("ended", "time"),
        3,
    ),
    # 300 kB of text; some 5 s of as_integer_ratio, 20 s at 600 kB.
    "fraction-of-a-decimal-of-a-digit-tuple": (
        [],
        _fraction_of_a_decimal_of_digits(300_000),
        ("ended", "time"),
        3,
    ),
    # 520 kB of text; some 0.17 ms a call, 30,000 calls.
    "timedelta-on-one-large-int-again-and-again": (
        [],
        _timedeltas_of_one_large_int(1_000_000, 30_000),
        ("ended", "time"),
        3,
    ),
    # bool's __new__ reads its argument's truth, and NotImplemented's warns (DeprecationWarning):
    # the warnings machinery writes the __warningregistry__ of the module that made the call,
    # ignored or not. bool is in no table of the classes whose __new__ reads its arguments, so
    # NEWOBJ of it, and copyreg's __newobj__ and __newobj_ex__ on it, take any argument.
    # 48 kB of text; some 1.3 ms of hashing a call, 6,000 calls.
    "dict-of-a-list-of-a-values-view-again-and-again": (
        [],
        _dicts_of_a_values_view(15, 6_000),
        ("ended", "time"),
        3,
    ),
    # 42 kB of text; some 2 ms of hashing a call, 6,000 calls.
    "set-of-a-list-of-a-slice-again-and-again": (
        [],
        _sets_of_one_hashed_object(14, 6_000, "slice"),
        ("ended", "time"),
        3,
    ),
    # 42 kB of text; some 1.3 ms of hashing a call, 6,000 calls.
    "set-of-a-list-of-a-uuid-whose-state-is-a-tuple-again-and-again": (
        [],
        _sets_of_one_hashed_object(15, 6_000, "uuid"),
        ("ended", "time"),
        3,
    ),
    "newobj-of-bool-on-notimplemented": (
        [],
        b"\x80\x04" + _G("builtins", "bool") + _NOT_IMPLEMENTED + b"\x85\x81.",
        ("changed", "warnings"),
        3,
    ),
    "newobj-ex-of-bool-on-notimplemented": (
        [],
        b"\x80\x04" + _G("builtins", "bool") + _NOT_IMPLEMENTED + b"\x85}\x92.",
        ("changed", "warnings"),
        3,
    ),
    "copyreg-newobj-of-bool-on-notimplemented": (
        [],
        b"\x80\x04" + _G("copyreg", "__newobj__") + _G("builtins", "bool") + _NOT_IMPLEMENTED + b"\x86R.",
        ("changed", "warnings"),
        3,
    ),
    # int(u), u a UUID whose state gives it the int True: UUID.__int__ returns a bool, which int
    # takes with a DeprecationWarning.
    "int-of-a-uuid-whose-state-gives-it-a-bool": (
        [],
        b"\x80\x04" + _G("builtins", "int") + _G("uuid", "UUID") + b")\x81}(" + _U("int") + b"\x88ub\x85R.",
        ("changed", "warnings"),
        3,
    ),
}


def _xfail(name: str, holes: dict[str, str]) -> list[pytest.MarkDecorator]:
    return (
        [pytest.mark.xfail(strict=True, raises=AssertionError, reason=holes[name])] if name in holes else []
    )


@pytest.fixture(scope="module")
def outcomes():
    return oracle.loaded_three_ways(ROWS)


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_decode_does_the_harm(name, outcomes):
    real = outcomes[name][0]
    assert oracle.harmed(real, *ROWS[name][2]), real


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_restricted_decode_refuses_before_the_harm(name, outcomes):
    real, restricted, _ = outcomes[name]
    oracle.refused_before_the_harm(ROWS[name][2], real, restricted)


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


@pytest.mark.spawns
def test_an_allowed_decimal_subclass_handed_to_newobj_loads_in_a_copy_of_the_context():
    # The allowed subclass, named by a string, is only copyreg.__newobj__'s argument: the
    # judgement cannot tell that it makes no Decimals, so the load runs in a copy of the decimal
    # context, as a load of Decimals does, and FloatOperation is signalled there.
    rows = [(_decimal_subclass_compared_with_a_float(), ["oracle.Price"])]
    real, restricted_ = (oracle.load_in_child(loader, rows, 3)[0] for loader in ("decode", "restricted"))
    assert oracle.harmed(real, "changed", "decimal"), real
    assert restricted_ == {"ended": None, "events": [], "changed": []}, restricted_


# What each loader is, as a fresh interpreter runs it on the bytes `data`.
_LOADERS = {
    "decode": "codec.decode(data.hex())",
    "restricted": "restricted.decode(data.hex())",
    "describe": "describe_pickle(data)",
}


def _in_a_fresh_interpreter(loader: str, data: bytes, flags: tuple[str, ...], prelude: str) -> dict:
    """What loading data does to a fresh interpreter run with flags, after the prelude (an
    application's own code), where the child of tests/load_child.py cannot tell (it imports the
    latin-1 codec beforehand, runs without -b, and defines no classes of an application's): the
    modules imported, the modules whose registry of warnings shown the load wrote, and what was
    written to standard error. The loader's error, if any, is its own business."""
    code = (
        textwrap.dedent(f"""
        import contextlib, json, sys
        from hexpickle import restricted
        from hexpickle.describe import describe_pickle
        from hexpickle.text import hex as codec
        import dill
        data = {data!r}
        def registries():
            return sorted(
                name for name, module in list(sys.modules.items())
                if "__warningregistry__" in getattr(module, "__dict__", {{}})
            )
    """)
        + textwrap.dedent(prelude)
        + textwrap.dedent(f"""
        modules, written = set(sys.modules), registries()
        with contextlib.suppress(Exception):
            {_LOADERS[loader]}
        print(json.dumps({{
            "imported": sorted(set(sys.modules) - modules),
            "warnings": sorted(set(registries()) - set(written)),
        }}))
    """)
    )
    result = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return {**json.loads(result.stdout), "stderr": result.stderr}


# An application's abstract classes, each with a __subclasshook__ of its own (which an ABC's
# isinstance asks, for a type it has not met, of every subclass of the ABC in the process).
_HOOKS = """
    import collections.abc, numbers

    class Table(collections.abc.Mapping):
        @classmethod
        def __subclasshook__(cls, other):
            print("the application's hook ran for", other.__name__, file=sys.stderr)
            return NotImplemented

    class Ratio(numbers.Rational):
        @classmethod
        def __subclasshook__(cls, other):
            print("the application's hook ran for", other.__name__, file=sys.stderr)
            return NotImplemented
"""


def _harmed(outcome: dict, harm: tuple[str, str]) -> bool:
    kind, what = harm
    return what in outcome[kind]


# name: (the pickle, the interpreter's flags, the application's code run before the load, what
# decode does: ("imported", module), ("warnings", the module whose registry is written) or
# ("stderr", what is written there))
FRESH = {
    # Bytes as pickle writes them below protocol 3: _codecs.encode("\xff", "latin1") finds its
    # codec by name in the process's codec registry, which imports encodings.latin_1 the first
    # time and keeps it in the registry's cache.
    "codecs-encode-imports-its-codec-by-name": (
        b"\x80\x02c_codecs\nencode\nX\x02\x00\x00\x00\xc3\xbfX\x06\x00\x00\x00latin1\x86R.",
        (),
        "",
        ("imported", "encodings.latin_1"),
    ),
    # str(b"abc"), which the str guard takes (bytes are among the texts it reads), warns where
    # Python runs with -b (BytesWarning), and the warnings machinery writes the registry of the
    # module that made the call.
    "str-of-bytes-warns-under-b": (
        b"\x80\x04" + _G("builtins", "str") + oracle.binbytes(b"abc") + b"\x85R.",
        ("-b",),
        "",
        ("stderr", "BytesWarning: str() on a bytes instance"),
    ),
    # Fraction("1/3"), as pickle writes a Fraction: Fraction.__new__ asks isinstance(numerator,
    # numbers.Rational) first, which runs the application's hook on str.
    "fraction-of-its-string-runs-the-applications-subclass-hook": (
        b"\x80\x04" + _G("fractions", "Fraction") + _U("1/3") + b"\x85R.",
        (),
        _HOOKS,
        ("stderr", "the application's hook ran for str"),
    ),
    # Counter(["a"]): Counter.update asks isinstance(iterable, Mapping), which runs the
    # application's hook on list.
    "counter-of-a-list-runs-the-applications-subclass-hook": (
        b"\x80\x04" + _G("collections", "Counter") + b"](" + _U("a") + b"e\x85R.",
        (),
        _HOOKS,
        ("stderr", "the application's hook ran for list"),
    ),
}

FRESH_HOLES = {
    **dict.fromkeys(
        (
            "fraction-of-its-string-runs-the-applications-subclass-hook",
            "counter-of-a-list-runs-the-applications-subclass-hook",
        ),
        "left, as docs/restricted.md says: isinstance with an ABC (numbers.Rational, Mapping), which "
        "Fraction and Counter ask, runs the __subclasshook__ of every subclass of it that the "
        "application defined, on a type it has not met, as for any isinstance in the process",
    ),
}


@pytest.mark.spawns
@pytest.mark.parametrize("name", FRESH)
def test_decode_does_the_harm_in_a_fresh_interpreter(name):
    data, flags, prelude, harm = FRESH[name]
    outcome = _in_a_fresh_interpreter("decode", data, flags, prelude)
    assert _harmed(outcome, harm), outcome


@pytest.mark.spawns
@pytest.mark.parametrize(
    ("name", "loader"),
    [
        pytest.param(name, loader, marks=_xfail(name, FRESH_HOLES), id=f"{name}-{loader}")
        for name in FRESH
        for loader in ("restricted", "describe")
    ],
)
def test_restricted_decode_and_describe_leave_a_fresh_interpreter_as_it_was(name, loader):
    data, flags, prelude, harm = FRESH[name]
    outcome = _in_a_fresh_interpreter(loader, data, flags, prelude)
    assert not _harmed(outcome, harm), outcome
    assert outcome["warnings"] == [], outcome


_KEPT = """
    import gc, sys, tracemalloc
    from hexpickle import restricted
    from hexpickle.describe import describe_pickle
    from hexpickle.text import hex as codec

    def text(number):
        # STACK_GLOBAL of a module named by 250 kB of text: no module has that name.
        module = b"m%05d" % number + b"x" * 250_000
        return b"\\x80\\x04X" + len(module).to_bytes(4, "little") + module + b"X\\x01\\x00\\x00\\x00f\\x93."

    def load(data):
        try:
            {load}
        except Exception:
            pass

    load(text(99_999))  # whatever a first load sets up, once
    gc.collect()
    tracemalloc.start()
    for number in range(64):
        load(text(number))
    gc.collect()
    print(tracemalloc.get_traced_memory()[0])
"""


@pytest.mark.parametrize("loader", ["decode", "restricted", "describe"])
def test_refused_texts_leave_nothing_of_theirs_in_the_process(run_python, loader):
    # 64 texts of 250 kB each, 16 MB in all, each refused (or failing to import its module):
    # what stays allocated once they are done is no more than a few of them.
    kept = int(run_python(_KEPT.replace("{load}", _LOADERS[loader])))
    assert kept < 2 << 20, f"{kept >> 20} MB kept"


# What pickle and dill write for the values these rows touch, at every protocol, loads as it did:
# UUIDs (their state, as BUILD gives it, at the edges of what they hold), timedeltas, Decimals
# and Fractions, dicts with views, sets, frozensets, Counters and dict keys of slices.
USUAL = {
    "uuid4": uuid.UUID("0f6b5a2e-8f3c-4d1e-9a7b-2c4d6e8f0a1b"),
    "uuid-of-int-0": uuid.UUID(int=0),
    "uuid-of-the-largest-int": uuid.UUID(int=(1 << 128) - 1),
    "uuid-safe": uuid.UUID(int=5, is_safe=uuid.SafeUUID.safe),
    "uuid-unsafe": uuid.UUID(int=5, is_safe=uuid.SafeUUID.unsafe),
    "uuids-in-a-set": {uuid.UUID(int=n) for n in range(50)},
    "timedeltas": [datetime.timedelta.min, datetime.timedelta.max, datetime.timedelta(-1, 5, 7)],
    "timedelta-resolution": datetime.timedelta.resolution,
    "decimals": [decimal.Decimal(text) for text in ("-1.25E+7", "0.1", "-0", "NaN", "sNaN", "-Infinity")],
    "decimal-of-9000-digits": decimal.Decimal("7" * 9_000),
    "fraction-of-a-decimal": fractions.Fraction(decimal.Decimal("1.5")),
    "dict-with-views": {"keys": {1: 2}.keys(), "values": [{3: 4}.values()]},
    "dict-of-pairs": dict([(1, 2), ("a", (3, 4))]),
    "set-of-slices": {slice(n, n + 1, (n, "x")) for n in range(100)},
    "frozenset-of-slices": frozenset({slice(1, 2), slice(None, None, -1)}),
    "counter-of-slices": collections.Counter([slice(1, 2), slice(1, 2), slice(3)]),
    "dict-keyed-by-slices": {slice(n, (n, n)): n for n in range(100)},
}


@pytest.mark.parametrize("dumps", ["pickle", "dill"])
@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("name", USUAL)
def test_what_pickle_and_dill_write_for_these_types_still_loads(name, protocol, dumps):
    value = USUAL[name]
    if dumps == "pickle" and name == "dict-with-views":
        pytest.skip("pickle writes no dict view")
    data = (pickle if dumps == "pickle" else dill).dumps(value, protocol)
    loaded = restricted.decode(data.hex())
    # (A view is unequal to an equal one, a signalling NaN compares not at all; a set's repr
    # follows its order of insertion.)
    assert type(loaded) is type(value)
    assert repr(loaded) == repr(value) or loaded == value
    assert describe_pickle(data).unsafe == ()


def _uuid_built(state: bytes, maker: str = "newobj") -> bytes:
    """A UUID given the state that `state` writes (the opcodes of one object) by BUILD, made as
    pickle makes it: NEWOBJ at protocol 2 and above, copyreg._reconstructor below; or called,
    or by copyreg.__newobj__ or NEWOBJ_EX, which pickle does not write for it."""
    made = {
        "called": _G("uuid", "UUID") + _U("1" * 32) + b"\x85R",
        "newobj": _G("uuid", "UUID") + b")\x81",
        "newobj-ex": _G("uuid", "UUID") + b")}\x92",
        "copyreg-newobj": _G("copyreg", "__newobj__") + _G("uuid", "UUID") + b"\x85R",
        "reconstructor": _G("copyreg", "_reconstructor")
        + _G("uuid", "UUID")
        + _G("builtins", "object")
        + b"N\x87R",
    }[maker]
    return b"\x80\x04" + made + state + b"b."


def _state(*items: bytes) -> bytes:
    return b"}(" + b"".join(items) + b"u"


_INT, _SAFE = _U("int"), _U("is_safe")

# States that pickle never writes for a UUID, each refused before the load, however the UUID
# is made: what UUID.__setstate__ would keep as the UUID's int, or hand SafeUUID, unchecked.
UUID_STATES = {
    "is-safe-no-member": _state(_INT + b"K\x05", _SAFE + b"K\x02"),
    "is-safe-a-list": _state(_INT + b"K\x05", _SAFE + b"]"),
    "is-safe-true": _state(_INT + b"K\x05", _SAFE + b"\x88"),
    "int-a-tuple": _state(_INT + b"NN\x86"),
    "int-true": _state(_INT + b"\x88"),
    "int-negative": _state(_INT + b"J\xff\xff\xff\xff"),
    "int-of-129-bits": _state(_INT + _long(1 << 128)),
    "int-a-text": _state(_INT + _U("5")),
    "int-made-by-a-call": _state(_INT + _G("builtins", "int") + _U("5") + b"\x85R"),
    "int-given-twice": _state(_INT + b"K\x05", _INT + b"NN\x86"),
    "another-key": _state(_INT + b"K\x05", _U("other") + b"K\x01"),
    "no-int": _state(_SAFE + b"K\x00"),
    "set-again-after": _state(_INT + b"K\x05", _SAFE + b"K\x00", _INT + b"K\x06"),
    # Below protocol 2, as pickle writes the state: I01 is True.
    "int-true-as-text": b"(dVint\nI01\ns",
    "not-a-dict": b"N" + _state(_INT + b"K\x05") + b"\x86",
    "a-dict-made-by-a-call": _G("builtins", "dict") + b")R" + _INT + b"K\x05s",
    # The dict is put in a list first: what takes it in may change it before BUILD.
    "a-dict-also-in-a-list": b"]" + _state(_INT + b"K\x05") + b"\x94a0h\x00",
}


@pytest.mark.parametrize("maker", ["called", "newobj", "newobj-ex", "copyreg-newobj", "reconstructor"])
@pytest.mark.parametrize("state", UUID_STATES)
def test_a_uuid_given_a_state_pickle_never_writes_is_refused_before_the_load(state, maker):
    data = _uuid_built(UUID_STATES[state], maker)
    with pytest.raises(restricted.ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert (refused.value.name, refused.value.kind) == ("uuid.UUID", Refused.STATE)
    description = describe_pickle(data)
    assert reason_text(description.stopped_because) == str(refused.value)
    assert description.unsafe[0] == "uuid.UUID"
    # The same UUID given the state pickle writes loads, made the same way.
    fine = _uuid_built(_state(_INT + b"K\x05", _SAFE + b"J\xff\xff\xff\xff"), maker)
    assert restricted.decode(fine.hex()) == uuid.UUID(int=5)


def _timedeltas(maker: str, bits: int, calls: int) -> bytes:
    """timedelta(B, -86,400 B), which is timedelta(0), `calls` times, B an int of that many bits
    written once and memoized, made as `maker` says (pickle writes REDUCE alone)."""
    large = (1 << bits) + 12345
    made = {
        "reduce": b"h\x00h\x01h\x02\x86R0",
        "newobj": b"h\x00h\x01h\x02\x86\x810",
        "newobj-ex": b"h\x00h\x01h\x02\x86}\x920",
        "copyreg-newobj": b"h\x03h\x00h\x01h\x02\x87R0",
    }[maker]
    setup = _G("datetime", "timedelta") + b"\x94" + _long(large) + b"\x94" + _long(-86_400 * large) + b"\x94"
    setup += _G("copyreg", "__newobj__") + b"\x9400"
    return b"\x80\x04" + setup + made * calls + b"N."


@pytest.mark.parametrize("maker", ["reduce", "newobj", "newobj-ex", "copyreg-newobj"])
def test_timedelta_is_charged_the_digits_of_the_numbers_it_reads_at_each_call(maker):
    # 40,000 bits are 12,041 digits, past the 10,000 that a number may reach; 29,000 bits (8,730
    # digits, twice) are within them, and one call loads, but a thousand calls on the one int,
    # a 9 kB text, are charged 17 million digits.
    assert restricted.decode(_timedeltas(maker, 29_000, 1).hex()) is None
    for bits, calls in ((40_000, 1), (29_000, 1_000)):
        data = _timedeltas(maker, bits, calls)
        with pytest.raises(restricted.ForbiddenGlobal) as refused:
            restricted.decode(data.hex())
        assert refused.value.kind is Refused.SIZE
        assert reason_text(describe_pickle(data).stopped_because) == str(refused.value)


def test_timedelta_takes_ints_and_floats_alone():
    # An int subclass's own arithmetic (an IntEnum's, say) would run; pickle writes ints.
    data = b"\x80\x04" + _G("datetime", "timedelta") + b"\x88\x85R."
    with pytest.raises(restricted.ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert refused.value.kind is Refused.CALL
    assert restricted.decode(pickle.dumps(datetime.timedelta(days=-5, microseconds=1.5)).hex())


def _calls_on_one_list(callee: str, item: bytes, levels: int, calls: int) -> bytes:
    """callee([item]) again and again, the list memoized once, T (memo `levels`) a tuple whose
    hash walks 2**(levels + 2) - 1 objects, made before the item."""
    module, _, name = callee.rpartition(".")
    called, listed = bytes([levels + 1]), bytes([levels + 2])
    out = b"\x80\x04" + _doubled_tuple(levels) + _G(module, name) + b"q" + called + b"0"
    out += b"]" + item + b"aq" + listed + b"0"
    return out + (b"h" + called + b"h" + listed + b"\x85R0") * calls + b"N."


_T10 = b"h\x0a"
_SLICE = _G("builtins", "slice") + _T10 * 3 + b"\x87R"


def _view_of_two(method: str) -> bytes:
    """dict.<method>({1: T, 2: T}), the method as dill writes it: its two items, a pair to dict,
    are T twice (values) or (1, T) and (2, T) (items)."""
    view = _G("dill._dill", "_getattr") + _G("builtins", "dict") + _U(method)
    view += _U(f"<method '{method}' of 'dict' objects>") + b"\x87R"
    return view + b"}(K\x01" + _T10 + b"K\x02" + _T10 + b"u\x85R"


# What each hashing constructor is given in its list, whose hash walks T (4,095 objects) at
# each call: a slice (as a set item, a Counter's element, a dict's key in a pair), or a dict
# view of two items, which dict takes as a pair.
HASHED_ITEMS = {
    "set-of-a-slice": ("builtins.set", _SLICE),
    "frozenset-of-a-slice": ("builtins.frozenset", _SLICE),
    "counter-of-a-slice": ("collections.Counter", _SLICE),
    "dict-of-a-pair-keyed-by-a-slice": ("builtins.dict", _SLICE + b"N\x86"),
    "ordered-dict-of-a-values-view": ("collections.OrderedDict", _view_of_two("values")),
    "dict-of-an-items-view": ("builtins.dict", _view_of_two("items")),
}


@pytest.mark.parametrize("name", HASHED_ITEMS)
def test_what_a_slice_or_a_view_holds_is_charged_where_a_call_hashes_it(name):
    callee, item = HASHED_ITEMS[name]
    # One call loads; 100 (1.2 kB of text, 82,000 allowed) hash 400,000 objects or more.
    restricted.decode(_calls_on_one_list(callee, item, 10, 1).hex())
    data = _calls_on_one_list(callee, item, 10, 100)
    with pytest.raises(restricted.ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert (refused.value.name, refused.value.kind) == (callee, Refused.SIZE)
    assert reason_text(describe_pickle(data).stopped_because) == str(refused.value)


def _decimal_of_digits(digits: int, exponent: int, maker: str = "reduce") -> bytes:
    """Decimal((0, (1,) * digits, exponent)), the digits each True, by REDUCE as a text would
    call it, or by NEWOBJ, which pickle writes for no Decimal."""
    tuple_ = b"K\x00(" + b"\x88" * digits + b"tJ" + exponent.to_bytes(4, "little", signed=True) + b"\x87"
    made = b"\x85R" if maker == "reduce" else b"\x85\x81"
    return b"\x80\x04" + _G("decimal", "Decimal") + tuple_ + made + b"."


@pytest.mark.parametrize(
    ("digits", "exponent", "maker"),
    [(10_001, -10_000, "reduce"), (5_000, 5_001, "reduce"), (3, 0, "newobj")],
    ids=["digits-adjusted-to-1", "far-exponent", "newobj-of-a-tuple"],
)
def test_a_decimal_of_a_digit_tuple_is_held_to_the_digits_a_number_may_reach(digits, exponent, maker):
    # A tuple's digits count as a text's characters do: Decimal("1.000...") of 10,001 digits is
    # refused, and so is Decimal((0, (1,) * 10_001, -10_000)), whose adjusted exponent is 0;
    # NEWOBJ's tuple is the text's, whose digits the pass does not carry.
    data = _decimal_of_digits(digits, exponent, maker)
    with pytest.raises(restricted.ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert refused.value.name == "decimal.Decimal"
    description = describe_pickle(data)
    if maker == "reduce":
        assert reason_text(description.stopped_because) == str(refused.value)
    else:  # describe reads NEWOBJ's real tuple, within the limits: restricted's refusal is unsafe's
        assert description.unsafe == ("decimal.Decimal",)
    assert restricted.decode(_decimal_of_digits(9_000, -8_999).hex()) == decimal.Decimal("1." + "1" * 8_999)


@pytest.mark.parametrize(
    ("admitted", "refused"),
    [(b"I10\n", b"I01\n"), (b"L10L\n", b"I01\n")],
    ids=["int-then-true", "long-then-true"],
)
def test_a_judgement_remembered_for_one_uuid_state_is_not_taken_for_another(admitted, refused):
    # Below protocol 2 the state's int is a line of text (INT, LONG), whose value the judgement
    # reads: I01 is True. The text it admitted, judged again and remembered, does not stand for
    # one whose line differs.
    def text(line: bytes) -> bytes:
        return _uuid_built(b"(dVint\n" + line + b"s", "reconstructor")

    for _ in range(2):
        assert restricted.decode(text(admitted).hex()) == uuid.UUID(int=10)
    with pytest.raises(restricted.ForbiddenGlobal):
        restricted.decode(text(refused).hex())


def test_describe_stops_at_a_uuid_state_where_restricted_refuses_the_text_for_something_else():
    # restricted refuses posix.system (a value here, never called) before it looks at the state;
    # describe reads on past such a refusal, but would make BUILD's call on its real UUID: it
    # stops there all the same, in the words restricted has for the state.
    uuid_ = _uuid_built(_state(_INT + b"K\x05", _SAFE + _doubled_lists(12)))
    data = b"\x80\x04]" + _G("posix", "system") + b"a" + uuid_[2:-1] + b"a."
    with pytest.raises(restricted.ForbiddenGlobal) as refused:
        restricted.decode(data.hex())
    assert refused.value.name == "posix.system"
    state = restricted.state_refusal_before_loading(data)
    assert state is not None
    assert state.kind is Refused.STATE
    description = describe_pickle(data)
    assert reason_text(description.stopped_because) == str(state)
    assert description.unsafe[:2] == ("posix.system", "uuid.UUID")
