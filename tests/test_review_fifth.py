"""Texts that a fifth outside review found restricted.decode or describe to let through, where
the code decided from a model rather than from the call: that a Decimal's digits are its
adjusted exponent (so Fraction of a Decimal of many digits after the point was charged nothing),
and that a tuple made by NEWOBJ nests as deep as its arguments' records stood when they were
made (an argument tuple memoized around a list that is filled afterwards kept its first depth,
and the second weighing worked out weights again, not depths). Each child row is loaded in a
child (tests/load_child.py), under an audit hook, limits and a snapshot of the state it could
change, by hexpickle.text.hex.decode, which shows the harm, by hexpickle.restricted.decode, which
must refuse it before the harm, and by describe, which must read it within its limits and change
nothing."""

import pickle

import oracle
import pytest

from hexpickle.restricted import ForbiddenGlobal, decode

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode
FORBIDDEN = "hexpickle.restricted.ForbiddenGlobal"


def _calls_on_one_memoized_value(callee: bytes, value: bytes, calls: int) -> bytes:
    """callee(value) again and again, the value made once and memoized."""
    setup = callee + b"\x94" + value + b"\x94" + b"00"
    return b"\x80\x04" + setup + b"h\x00h\x01\x85R0" * calls + b"N."


# Decimal("1.333...") of 9,990 digits, made once; its adjusted exponent is 0, which is all that
# _exponent charges a Decimal, while each Fraction of it (as_integer_ratio: a 10,000-digit int and
# its gcd with 10**9990, some milliseconds) reads every digit: 1,000 calls, 17 kB of text, some
# seconds, unless each call is charged the digits it reads.
_MANY_DIGITS = _G("decimal", "Decimal") + _U("1." + "3" * 9_990) + b"\x85R"


def _tuples_made_of_lists_filled_later(levels: int, in_a_set: bool = True) -> bytes:
    """T_0 = (), T_k = NEWOBJ(tuple, A_k), A_k = (L_k,) made while L_k is empty, then L_k given
    T_k-1 by APPEND (memo 0 the class, 1 the arguments, 2 the last tuple). Where the pass weighed
    A_k as it stood when it was made, each T_k was taken as 1 deep; the second weighing, which the
    APPEND into a list another record holds sets off, works depths out again too."""
    out = b"\x80\x04" + _G("builtins", "tuple") + b"q\x00)q\x020"
    out += b"h\x00]2\x85q\x010h\x02a0h\x01\x81q\x020" * levels
    return out + (b"\x8f(h\x02\x90." if in_a_set else b"h\x02.")


# name: (allow, text, what decode does that restricted.decode must not: an audit event, a changed
# state, or how the load ends; the seconds each load may take in the child)
ROWS = {
    "fraction-of-a-decimal-of-many-digits-again-and-again": (
        [],
        _calls_on_one_memoized_value(_G("fractions", "Fraction"), _MANY_DIGITS, 1_000),
        ("ended", "time"),
        4,
    ),
}


@pytest.fixture(scope="module")
def outcomes():
    found: dict[str, list[dict]] = {name: [] for name in ROWS}
    for seconds in sorted({row[3] for row in ROWS.values()}):
        names = [name for name, row in ROWS.items() if row[3] == seconds]
        rows = [(ROWS[name][1], ROWS[name][0]) for name in names]
        for loader in ("decode", "restricted", "describe"):
            for name, outcome in zip(names, oracle.load_in_child(loader, rows, seconds), strict=True):
                found[name].append(outcome)
    return found


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_what_decode_does_restricted_decode_refuses_before_it_happens(name, outcomes):
    _, _, (kind, what), _ = ROWS[name]
    real, restricted_, _ = outcomes[name]
    assert oracle.harmed(real, kind, what), real  # the text does what the row says, under decode
    assert restricted_["changed"] == [], restricted_
    assert not [event for event in restricted_["events"] if event[0] != "import"], restricted_["events"]
    assert isinstance(restricted_["ended"], list), restricted_
    assert restricted_["ended"][0] == FORBIDDEN, restricted_


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


def test_the_tuples_made_of_lists_filled_later_nest_as_deep_as_their_levels():
    value = pickle.loads(_tuples_made_of_lists_filled_later(1_500, in_a_set=False))
    levels = 0
    while value:
        (value,) = value
        levels += 1
    assert levels == 1_500


def test_tuples_made_of_lists_filled_after_their_arguments_nest_no_deeper_than_the_limit():
    # docs/restricted.md: values built by calls nest at most 1,000 deep, counted through the
    # lists between them. 1,500 levels, 27 kB; 200,000 levels overflow the C stack in the hash
    # that the set's ADDITEMS takes.
    with pytest.raises(ForbiddenGlobal, match="nested deeper than 1000"):
        decode(_tuples_made_of_lists_filled_later(1_500, in_a_set=False).hex())
