"""Texts that restricted.decode loads though a default-set constructor or helper, given real
arguments that the policy admits, takes time the text's size does not bound, or changes what lies
outside the load: where the policy decided from a model of the call (that UUID's state is two
values, that a Decimal's digits are its string's, that timedelta reads no argument worth
charging, that a Decimal subclass named only as an argument makes no Decimal, that
_codecs.encode("latin1") looks nothing up by name). Each row is loaded in a child
(tests/load_child.py), under an audit hook, limits and a snapshot of the state it could change,
by decode, which shows the harm, by restricted.decode, which should refuse it before the harm,
and by describe, which should read it within its limits and change nothing. Rows that
restricted.decode or describe does not yet refuse are strict xfails: they document the hole."""

import struct

import oracle
import pytest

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


# name: (allow, text, what decode does that restricted.decode must not, seconds each load may take)
ROWS = {
    # 390 bytes of text; 2**40 lists written out.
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
    "decimal-subclass-made-by-newobj-signals-in-the-callers-context": (
        ["oracle.Price"],
        _decimal_subclass_compared_with_a_float(),
        ("changed", "decimal"),
        3,
    ),
}

# Why restricted.decode lets each row through.
HOLES = {
    "uuid-state-gives-safeuuid-a-value-it-writes-out": (
        "BUILD on a UUID runs UUID.__setstate__ on a state nothing checks: SafeUUID(value) writes a "
        "value that is no member out in its ValueError"
    ),
    "fraction-of-a-decimal-of-a-digit-tuple": (
        "Decimal of a tuple of digits is held to no digit limit, nor charged its digits; Fraction "
        "of it takes time with the square of them"
    ),
    "timedelta-on-one-large-int-again-and-again": (
        "timedelta reads its ints whole at each call, uncharged: one large int of the text, memoized, "
        "costs the square of the text"
    ),
    "decimal-subclass-made-by-newobj-signals-in-the-callers-context": (
        "a Decimal subclass given to copyreg.__newobj__ makes Decimals, but the load runs in the "
        "caller's decimal context, whose flags it sets"
    ),
}


# The rows that describe, which makes the default set's calls for real, reads past its limits.
DESCRIBE_HOLES = {
    name: f"describe makes the call too: {HOLES[name]}"
    for name in (
        "uuid-state-gives-safeuuid-a-value-it-writes-out",
        "fraction-of-a-decimal-of-a-digit-tuple",
        "timedelta-on-one-large-int-again-and-again",
    )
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
@pytest.mark.parametrize("name", [pytest.param(name, marks=_xfail(name, HOLES)) for name in ROWS])
def test_restricted_decode_refuses_before_the_harm(name, outcomes):
    real, restricted, _ = outcomes[name]
    oracle.refused_before_the_harm(ROWS[name][2], real, restricted)


@pytest.mark.spawns
@pytest.mark.parametrize("name", [pytest.param(name, marks=_xfail(name, DESCRIBE_HOLES)) for name in ROWS])
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


# What each loader is, as a fresh interpreter runs it on the bytes `data`.
_LOADERS = {
    "decode": "codec.decode(data.hex())",
    "restricted": "restricted.decode(data.hex())",
    "describe": "describe_pickle(data)",
}


def _imports_latin_1(run_python, loader: str) -> tuple[bool, bool]:
    """Whether encodings.latin_1 is imported in a fresh interpreter before and after the loader
    reads b"\\xff" as pickle writes bytes below protocol 3: _codecs.encode("\\xff", "latin1"),
    which finds its codec by name in the process's codec registry."""
    data = b"\x80\x02c_codecs\nencode\nX\x02\x00\x00\x00\xc3\xbfX\x06\x00\x00\x00latin1\x86R."
    code = f"""
        import sys
        from hexpickle import restricted
        from hexpickle.describe import describe_pickle
        from hexpickle.text import hex as codec
        data = {data!r}
        before = "encodings.latin_1" in sys.modules
        {_LOADERS[loader]}
        print(before, "encodings.latin_1" in sys.modules)
    """
    before, after = run_python(code).split()
    return (before == "True", after == "True")


def test_decode_imports_the_latin_1_codec_by_its_name(run_python):
    assert _imports_latin_1(run_python, "decode") == (False, True)


@pytest.mark.parametrize(
    "loader",
    [
        pytest.param(
            loader,
            marks=pytest.mark.xfail(
                strict=True,
                raises=AssertionError,
                reason="_codecs.encode looks its codec up by name in the process's registry, which "
                "imports encodings.latin_1 the first time and keeps it in the registry's cache",
            ),
        )
        for loader in ("restricted", "describe")
    ],
)
def test_bytes_below_protocol_3_import_no_codec(run_python, loader):
    assert _imports_latin_1(run_python, loader) == (False, False)
