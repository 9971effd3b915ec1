"""Texts of a few hundred bytes to a few kB that took restricted.decode and describe past any
limit (hashing and comparing what tuples and frozensets hold, over and over), each loaded in a
child (see load_child.py) under CPU and memory limits; and ordinary values that restricted.decode
refuses for the same limits, as docs/restricted.md says."""

import collections

import oracle
import pytest

from hexpickle._policy import built_reach
from hexpickle.restricted import ForbiddenGlobal, decode
from hexpickle.text import hex as codec

pytestmark = pytest.mark.python

FORBIDDEN = "hexpickle.restricted.ForbiddenGlobal"


def _put(index: int) -> bytes:
    return b"q" + bytes([index])


def _get(index: int) -> bytes:
    return b"h" + bytes([index])


def _frozensets(depth: int, first: int, make: bytes, close: bytes) -> tuple[bytes, int]:
    """A_0 = frozenset(); A_k = frozenset({(0, A_k-1), (1, A_k-1)}), memoized from `first` on.
    Hashing A_k is cheap (a frozenset keeps its hash, a tuple of two items walks three), but
    comparing A_k with an equal B_k built apart compares A_k-1 with B_k-1 twice: 2**k steps."""
    out = make + close + _put(first) + b"0"
    for index in range(first, first + depth):
        out += make + b"K\x00" + _get(index) + b"\x86K\x01" + _get(index) + b"\x86" + close
        out += _put(index + 1) + b"0"
    return out + _get(first + depth), first + depth + 1


def _two_equal(depth: int, make: bytes, close: bytes) -> bytes:
    a, after = _frozensets(depth, 0, make, close)
    b, _ = _frozensets(depth, after, make, close)
    return a + b


# FROZENSET opcode (protocol 4), the two put into a set: ADDITEMS hashes B, finds A, compares.
_SET_OF_TWO = b"\x80\x04\x8f(" + _two_equal(40, b"(", b"\x91") + b"\x90."
# The same two given to set() in a list, as protocol 2 writes a set: the guarded constructor
# counts two items, and hashes and compares them.
_SET_CALLED = b"\x80\x04cbuiltins\nset\n(" + _two_equal(40, b"(", b"\x91") + b"l\x85R."


def _built_tuple_held_many_times(
    count: int, doublings: int, padding: int, maker: bytes = b"builtins\ntuple"
) -> bytes:
    """R = tuple(range(count)) (or maker's), weighed at the call (count items, within the
    allowance); then text tuples (R, R), ((R, R), (R, R)), ... put in a set. The pass weighs R as
    the few records its call was given, so the last tuple passes, and hashing it walks R
    2**doublings times."""
    out = b"\x80\x04X" + padding.to_bytes(4, "little") + b"x" * padding + b"0"
    out += (
        b"c" + maker + b"\ncbuiltins\nrange\nJ" + count.to_bytes(4, "little") + b"\x85R\x85R" + _put(0) + b"0"
    )
    for index in range(doublings):
        out += _get(index) + _get(index) + b"\x86" + _put(index + 1) + b"0"
    return out + b"\x8f(" + _get(doublings) + b"\x90."


def _one_tuple_hashed_again_and_again(levels: int, count: int, put_in: str) -> bytes:
    """T_0 = (1, 1), T_k = (T_k-1, T_k-1), whose hash walks 2**(levels + 1) objects, within the
    allowance; then put in `count` times, where putting in hashes it: as the items of one set, as
    the only item of frozensets, or as the key of dicts."""
    out = b"\x80\x04K\x01K\x01\x86\x94"
    for level in range(1, levels + 1):
        out += _get(level - 1) + _get(level - 1) + b"\x86\x94"
    top = _get(levels)
    put = {
        "set-items": b"\x8f(" + top * count + b"\x90",
        "frozenset-items": b"(" + (b"(" + top + b"\x91") * count + b"l",
        "dict-keys": b"(" + (b"}" + top + b"K\x01s") * count + b"l",
    }[put_in]
    return out + b"0" + put + b"."


# name: (allow, text). Each takes pickle.loads far past the child's limits; each should be refused
# before that.
FINDINGS = {
    "frozensets-compared-through-tuples-in-a-set": ([], _SET_OF_TWO),
    "frozensets-compared-through-tuples-given-to-set": ([], _SET_CALLED),
    # 12 kB of text, 8 * 10**9 steps; the cost grows with the square of the text's size.
    "a-built-tuple-held-many-times-by-text-tuples": ([], _built_tuple_held_many_times(250_000, 15, 12_000)),
    # 60 kB of text, a set of 30,000 references to one tuple that walks 2**18 objects: each is
    # within the allowance, and hashing them all is 8 * 10**9 steps.
    "a-set-of-references-to-one-tuple": ([], _one_tuple_hashed_again_and_again(17, 30_000, "set-items")),
    # The same, R made by an allowed tuple subclass, whose call reads range as tuple's does.
    "an-allowed-tuple-subclass-held-many-times": (
        ["oracle.Hollow"],
        _built_tuple_held_many_times(250_000, 15, 12_000, b"oracle\nHollow"),
    ),
}


def test_what_a_built_tuple_holds_is_read_from_the_tuple_not_from_what_its_class_says():
    # The guards weigh what an allowed tuple subclass built; its own __iter__ yields nothing.
    inner = oracle.Hollow(range(100))
    plain = tuple(range(100))
    assert built_reach(oracle.Hollow((inner, inner)), {}, []) == built_reach((plain, plain), {}, []) == 203


@pytest.fixture(scope="module")
def outcomes() -> dict[tuple[str, str], dict]:
    rows = [(data, allow) for allow, data in FINDINGS.values()]
    found = {}
    for loader in ("decode", "restricted", "describe"):
        for name, outcome in zip(FINDINGS, oracle.load_in_child(loader, rows), strict=True):
            found[loader, name] = outcome
    return found


@pytest.mark.spawns
@pytest.mark.parametrize("loader", ["restricted", "describe"])
@pytest.mark.parametrize("name", FINDINGS)
def test_a_small_text_is_refused_or_described_within_limits(name, loader, outcomes):
    assert outcomes["decode", name]["ended"] == "time"  # the text does what the row says
    outcome = outcomes[loader, name]
    assert outcome["changed"] == []
    if loader == "restricted":
        assert isinstance(outcome["ended"], list), outcome
        assert outcome["ended"][0] == FORBIDDEN, outcome
    else:
        assert outcome["ended"] is None, outcome  # describe reports the stop, and returns


@pytest.mark.parametrize("put_in", ["set-items", "frozenset-items", "dict-keys"])
def test_what_a_load_hashes_is_weighed_in_all(put_in):
    # 4,000 references to a tuple that walks 2**15 objects: some seconds of hashing, 8 to 24 kB.
    with pytest.raises(ForbiddenGlobal, match="all the set items and keys the load hashes"):
        decode(_one_tuple_hashed_again_and_again(14, 4_000, put_in).hex())


# name: (value, allow). Values that hexpickle.text.hex.encode writes and that load as they are.
_ROW = tuple(range(100))
ORDINARY = {
    # Hashing a named tuple that holds a list fails at the list, and nothing walks the list's
    # items; the docs say a list of references to one large tuple is not refused.
    # Hashing a tuple that holds a Counter fails at the Counter; what the pass weighs of the
    # Counter's call (its dict's keys and values) is counted for every reference to it.
    "tuple-of-one-counter-many-times": (
        (collections.Counter({f"k{i}": i for i in range(1_000)}),) * 1_000,
        [],
    ),
    "named-tuple-holding-a-list-of-one-tuple-many-times": (
        oracle.Pair([_ROW] * 10_000, "rows"),
        ["oracle.Pair"],
    ),
}


@pytest.mark.parametrize("name", ORDINARY)
@pytest.mark.xfail(
    strict=True,
    reason="refused, as docs/restricted.md says: a call's arguments are weighed by what they hold "
    "for every reference to them, since a call may make a tuple of them",
)
def test_an_ordinary_value_loads(name):
    value, allow = ORDINARY[name]
    assert decode(codec.encode(value), allow=allow) == value
