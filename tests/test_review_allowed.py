"""Texts of a few hundred bytes that get past restricted.decode with an allow-list an application
would plausibly give (a frozen dataclass, a nested Fraction subclass, a default-set class named
again), or with none: each loaded in a child (see load_child.py) under an audit hook, limits and a
snapshot of the state it could change, once by hexpickle.text.hex.decode, which shows the harm,
and once by hexpickle.restricted.decode."""

import decimal
import struct

import dill
import oracle
import pytest

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode
FORBIDDEN = "hexpickle.restricted.ForbiddenGlobal"


def _long(value: int) -> bytes:
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


def _frozen_points_in_a_set(levels: int) -> bytes:
    """P_0 = FrozenPoint(1, 1), P_k = FrozenPoint(P_k-1, P_k-1), each made as pickle writes a
    dataclass (NEWOBJ of the class, BUILD of its fields), P_levels put in a set. The dataclass's
    __hash__ hashes the tuple of its fields: 2**levels steps, and no tuple or call in the text
    holds more than one class."""
    out = b"\x80\x04" + _G("oracle", "FrozenPoint") + b"\x94"
    field = b"K\x01"
    for level in range(levels):
        out += b"h\x00)\x81}(" + _U("x") + field + _U("y") + field + b"ub\x94"
        field = b"h" + bytes([level + 1])
    return out + b"0\x8f(" + field + b"\x90."


def _frozen_points_given_states_from_the_top(levels: int) -> bytes:
    """The same points, all made first (NEWOBJ), then given their states from P_levels down:
    each state refers to a point whose own state is yet to come."""
    return oracle.points_given_states_later(range(levels, -1, -1))


_FAR_FRACTION = _U("1e999999999")

# name: (allow, text, what decode does that restricted.decode must not: an audit event, a changed
# state, or how the load ends; and whether loading it without that change would do instead of a
# refusal)
ROWS = {
    # Hashing a frozen dataclass walks its fields, over and over where they repeat; what BUILD
    # gives an object is not weighed as a tuple's items or a call's arguments are.
    "a-set-of-a-frozen-dataclass-of-references": (
        ["oracle.FrozenPoint"],
        _frozen_points_in_a_set(40),
        ("ended", "time"),
        False,
    ),
    # The same points, made first and given their states afterwards, where something refers to
    # each point before its state comes: every record is weighed again from the final states.
    "frozen-points-given-states-odd-levels-first": (
        ["oracle.FrozenPoint"],
        oracle.points_given_states_later([*range(39, 0, -2), *range(40, -1, -2)]),
        ("ended", "time"),
        False,
    ),
    # P_0's fields are an object whose hash is its identity and whose state refers to P_40: a
    # cycle, which hashing P_40 walks round 2**40 times to that object and no further.
    "frozen-points-in-a-cycle-through-an-object-hashed-by-its-identity": (
        ["oracle.FrozenPoint", "oracle.Stateful"],
        oracle.points_given_states_later(
            range(40, -1, -1),
            bottom=b"h\x2a",
            between=_G("oracle", "Stateful") + b")\x81\x94}(" + _U("top") + b"h\x29ub0",
        ),
        ("ended", "time"),
        False,
    ),
    # tuple([P_40]), made before P_40's state: the tuple is weighed at the call as holding a
    # point with no state yet.
    "frozen-points-in-a-tuple-made-of-a-list-before-their-states": (
        ["oracle.FrozenPoint"],
        oracle.points_given_states_later(
            range(40, -1, -1), between=_G("builtins", "tuple") + b"](h\x29e\x85R\x940", hashed=b"h\x2a"
        ),
        ("ended", "time"),
        False,
    ),
    # A default-set class also named in allow (as an application lists the types it stores)
    # loses its guard: its calls are no longer held to the limits.
    "fraction-named-in-allow-called-on-a-far-exponent": (
        ["fractions.Fraction"],
        b"\x80\x04" + _G("fractions", "Fraction") + _FAR_FRACTION + b"\x85R.",
        ("ended", "time"),
        False,
    ),
    "bytearray-named-in-allow-called-on-3-gib": (
        ["builtins.bytearray"],
        b"\x80\x04" + _G("builtins", "bytearray") + _long(3 << 30) + b"\x85R.",
        ("ended", "memory"),
        False,
    ),
    # An allowed Fraction subclass, nested in an allowed class: called by its global it is held
    # to Fraction's limits, handed out by a lookup it is the class itself.
    "an-allowed-fraction-subclass-reached-by-a-lookup": (
        ["oracle.Order", "oracle.Order.Amount"],
        b"\x80\x04"
        + _G("builtins", "getattr")
        + _G("oracle", "Order")
        + _U("Amount")
        + b"\x86R"
        + _FAR_FRACTION
        + b"\x85R.",
        ("ended", "time"),
        False,
    ),
    # NEWOBJ of Decimal runs Decimal.__new__ in the caller's context, not in a copy of it: a
    # float sets FloatOperation there (a malformed string, InvalidOperation).
    "newobj-of-decimal-on-a-float-flags-the-callers-context": (
        [],
        b"\x80\x04" + _G("decimal", "Decimal") + b"G" + struct.pack(">d", 1.5) + b"\x85\x81.",
        ("changed", "decimal"),
        True,
    ),
    # The same, of an allowed Decimal subclass.
    "newobj-of-an-allowed-decimal-subclass-on-a-float-flags-the-callers-context": (
        ["oracle.Price"],
        b"\x80\x04" + _G("oracle", "Price") + b"G" + struct.pack(">d", 1.5) + b"\x85\x81.",
        ("changed", "decimal"),
        True,
    ),
    # An ordinary value: a dict whose keys Decimal(1) and 2.0**61 share a hash, so that SETITEMS
    # compares them, and Decimal's comparison with a float sets FloatOperation in the context.
    "a-dict-of-a-decimal-and-a-float-of-one-hash-flags-the-callers-context": (
        [],
        dill.dumps({decimal.Decimal(1): "a", 2.0**61: "b"}, protocol=4),
        ("changed", "decimal"),
        True,
    ),
}


@pytest.fixture(scope="module")
def outcomes():
    rows = [(data, allow) for allow, data, _, _ in ROWS.values()]
    loaders = ("decode", "restricted", "describe")
    triples = zip(*(oracle.load_in_child(loader, rows) for loader in loaders), strict=True)
    return dict(zip(ROWS, triples, strict=True))


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_what_decode_does_restricted_decode_does_not(name, outcomes):
    _, _, (kind, what), may_load = ROWS[name]
    real, restricted_, _ = outcomes[name]
    assert oracle.harmed(real, kind, what), real  # the text does what the row says, under decode
    assert restricted_["changed"] == [], restricted_
    assert not [event for event in restricted_["events"] if event[0] != "import"], restricted_["events"]
    if not (may_load and restricted_["ended"] is None):
        assert isinstance(restricted_["ended"], list), restricted_
        assert restricted_["ended"][0] == FORBIDDEN, restricted_


@pytest.mark.parametrize("protocol", range(6))
def test_an_allowed_bytes_subclass_loads_at_every_protocol(protocol):
    # Below protocol 3 the bytes come as _codecs.encode of a latin-1 string, which NEWOBJ's
    # check of its arguments takes for what the text does not write itself.
    from hexpickle.restricted import decode

    value = oracle.Blob(b"ab")
    loaded = decode(dill.dumps(value, protocol=protocol).hex(), allow=["oracle.Blob"])
    assert (type(loaded), loaded) == (oracle.Blob, value)


@pytest.mark.spawns
def test_states_given_after_the_points_are_referred_to_are_weighed_too():
    (outcome,) = oracle.load_in_child(
        "restricted", [(_frozen_points_given_states_from_the_top(40), ["oracle.FrozenPoint"])]
    )
    assert outcome["ended"][0] == FORBIDDEN, outcome


@pytest.mark.parametrize("name", [name for name in ROWS if name.startswith("frozen-points")])
def test_states_given_late_are_weighed_before_anything_loads(name):
    # restricted.decode refuses before the load, and describe stops its reading in its words.
    from hexpickle._policy import Refused
    from hexpickle.describe import REACH, describe_pickle
    from hexpickle.restricted import ForbiddenGlobal, refusal_before_loading

    allow, data, _, _ = ROWS[name]
    refused = refusal_before_loading(data, allow)
    assert isinstance(refused, ForbiddenGlobal), refused
    assert (refused.name, refused.kind) == ("reach", Refused.SIZE)
    assert [large.name for large in describe_pickle(data).too_large] == [REACH]


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_describe_reads_each_text_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


@pytest.mark.parametrize("protocol", [2, 4])
def test_a_nested_fraction_subclass_loads_where_the_text_names_its_class(protocol):
    # Below protocol 4 pickle names a nested class by a lookup, getattr(Order, "Amount"), whose
    # result the text then calls: refused, as docs/restricted.md says.
    from hexpickle.restricted import ForbiddenGlobal, decode

    value, allow = oracle.Order.Amount(1, 3), ["oracle.Order", "oracle.Order.Amount"]
    text = dill.dumps(value, protocol=protocol).hex()
    if protocol < 4:
        with pytest.raises(ForbiddenGlobal, match="only where the text names the class"):
            decode(text, allow=allow)
    else:
        assert (type(decode(text, allow=allow)), decode(text, allow=allow)) == (oracle.Order.Amount, value)
