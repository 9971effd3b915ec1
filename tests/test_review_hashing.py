"""A text that an outside review of the load's hashing found restricted.decode and describe to let
through: set (or Counter) of a range of multiples of 2**61 - 1. Every int of it hashes to 0, so
each one put in compares with all those before it: n items, n**2 / 2 comparisons, from a text of
some hundred bytes. The guard charges each item one (the allowance is 65,536 items for any text),
and docs/restricted.md takes keys that share a hash as the unpickler's own opcodes' work, which
the size of the text bounds; a range is not bounded by it, and the hashing constructors take
none. Loaded in children (tests/load_child.py), each within 4 seconds."""

import pickle

import oracle
import pytest

pytestmark = [pytest.mark.python, pytest.mark.spawns]

_G = oracle.stack_global


def _long1(value: int) -> bytes:
    encoded = pickle.encode_long(value)
    return b"\x8a" + bytes([len(encoded)]) + encoded


def _colliding_range(callee: str, n: int) -> bytes:
    """callee(range(0, n * P, P)), P = 2**61 - 1: n distinct ints that all hash to 0, 65 bytes
    (Counter: 72). At 16,000 items restricted.decode took 3 s, at 32,000 12 s, at 64,000 52 s (as
    decode)."""
    module, _, name = callee.rpartition(".")
    prime = 2**61 - 1
    arguments = b"K\x00" + _long1(n * prime) + _long1(prime) + b"\x87R\x85R."
    return b"\x80\x04" + _G(module, name) + _G("builtins", "range") + arguments


_ROWS = {callee: _colliding_range(callee, 60_000) for callee in ("builtins.set", "collections.Counter")}


@pytest.mark.parametrize("callee", _ROWS)
def test_a_set_of_a_range_of_equal_hash_ints_is_refused_before_it_runs(callee):
    (real,) = oracle.load_in_child("decode", [(_ROWS[callee], [])], seconds=4)
    (restricted_,) = oracle.load_in_child("restricted", [(_ROWS[callee], [])], seconds=4)
    oracle.refused_before_the_harm(("ended", "time"), real, restricted_)


@pytest.mark.parametrize("callee", _ROWS)
def test_describe_reads_a_set_of_a_range_of_equal_hash_ints_within_its_limits(callee):
    (described,) = oracle.load_in_child("describe", [(_ROWS[callee], [])], seconds=4)
    assert described["ended"] is None, described
