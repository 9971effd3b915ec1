"""Texts that the fourth and fifth outside reviews found restricted.decode or describe to let
through, where the code decided from a model of what a call does rather than from the call: that
a NEWOBJ or a call of a type that dill's _load_type hands out makes a value as shallow as its
arguments' records (as they stood when they were made, though a list among them is filled
afterwards); that bool, float and complex build a value in bounded time and touch nothing
whatever they are given; that a Decimal's digits are its adjusted exponent. Each row is loaded in
a child (tests/load_child.py), under an audit hook, limits and a snapshot of the state it could
change, by hexpickle.text.hex.decode, which shows the harm, by hexpickle.restricted.decode, which
must refuse it before the harm, and by describe, which must read it within its limits and change
nothing."""

import collections
import contextlib
import pickle

import oracle
import pytest

from hexpickle._policy import _HASHED_BY_NEW, REACHES_TOO_FAR, SHAPES, Refused
from hexpickle.describe import describe_pickle, reason_text
from hexpickle.restricted import ForbiddenGlobal, decode

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode

# The makers of a tuple from a list that no guard sees at the call: NEWOBJ of builtins.tuple
# (cls.__new__(cls, *args), the class itself handed out), and a call of the type that
# dill._dill._load_type("tuple") hands out (the type itself, its call judged by the pass alone).
_MAKERS = {
    "newobj": (_G("builtins", "tuple"), b"\x81"),
    "load-type": (_G("dill._dill", "_load_type") + _U("tuple") + b"\x85R", b"R"),
}


def _nested_tuples(maker: str, levels: int, in_a_set: bool = True) -> bytes:
    """T_0 = (), T_k = tuple([T_k-1]), levels deep, made by the maker; put in a set, whose
    ADDITEMS hashes T_levels: tuple's hash recurses once a level, on the C stack. The pass over
    the opcodes gives what a NEWOBJ or call makes no depth, and the lists hide the nesting from
    the tuples' own records."""
    callee, make = _MAKERS[maker]
    body = callee + b"\x94" + b"h\x00]" * levels + b")" + (b"a\x85" + make) * levels
    return b"\x80\x04\x8f(" + body + b"\x90." if in_a_set else b"\x80\x04" + body + b"."


def _calls_on_one_long_literal(callee: bytes, literal: bytes, calls: int, more: bytes = b"") -> bytes:
    """callee(literal[, more]) again and again, the literal memoized once: each call reads all
    of it, so the work grows with the square of the text, while nothing is charged to the
    text's allowance."""
    pushed = b"h\x00h\x01" + (b"h\x02\x86" if more else b"\x85")
    setup = (
        callee + b"\x94" + literal + b"\x94" + (more + b"\x94" if more else b"") + b"0" * (3 if more else 2)
    )
    return b"\x80\x04" + setup + (pushed + b"R0") * calls + b"N."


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


def _doubled_tuple(levels: int) -> bytes:
    """T_0 = (None, None), T_k = (T_k-1, T_k-1), T_k at memo k, all left off the stack: hashing
    T_levels walks 2**(levels + 2) - 1 objects, from five bytes a level."""
    out = b"NN\x86q\x00"
    for level in range(1, levels + 1):
        below = b"h" + bytes([level - 1])
        out += below + below + b"\x86q" + bytes([level])
    return out + b"0"


# The default-set constructors that hash each item, key or element they put in, and how the
# text gives them one: (the list's item, a first argument before the list).
_HASHING = {
    "builtins.set": (b"", b""),
    "builtins.frozenset": (b"", b""),
    "collections.Counter": (b"", b""),
    "builtins.dict": (b"N\x86", b""),  # of pairs (T, None)
    "collections.OrderedDict": (b"N\x86", b""),
    "collections.defaultdict": (b"N\x86", b"N"),  # defaultdict(None, pairs)
}


def _hashing_calls(name: str, calls: int, levels: int = 17) -> bytes:
    """name([T_levels]) again and again, the list memoized once: each call hashes T_levels
    (2**19 - 1 objects at 17 levels, within the allowance of the text's 70 kB), which no opcode
    of the text hashes; unless the calls' hashing is added up, the work grows with the square of
    the text."""
    pair, first = _HASHING[name]
    module, _, attribute = name.rpartition(".")
    callee, listed = bytes([levels + 1]), bytes([levels + 2])
    out = b"\x80\x04" + _doubled_tuple(levels) + _G(module, attribute) + b"q" + callee + b"0"
    out += b"(h" + bytes([levels]) + pair + b"lq" + listed + b"0"
    arguments = first + b"h" + listed + (b"\x86" if first else b"\x85")
    return out + (b"h" + callee + arguments + b"R0") * calls + b"N."


# Where no guard sees what is hashed: (what is called or made again and again, memoized; what it is
# given, memoized; each time, what comes between the two, and after them; the caller's allow-list).
# NEWOBJ of frozenset (find_class hands out the class itself, whose __new__ hashes the list; with
# NEWOBJ_EX too, given no keywords); a call of the type that dill._dill._load_type hands out, which
# admit judges before the load by the arguments' lengths alone; BUILD of one state dict keyed by
# the tuple on objects that the load makes (the unpickler puts each key in the object's __dict__,
# hashing it again); and a call of a functools.partial that the caller allowed, made of frozenset
# and the list each time, which calls frozenset, unguarded, on it.
def _load_type(name: str) -> bytes:
    return _G("dill._dill", "_load_type") + _U(name) + b"\x85R"


_UNGUARDED = {
    "newobj-of-frozenset": (_G("builtins", "frozenset"), b"(Tl\x85", b"", b"\x81", []),
    "newobj-ex-of-frozenset": (_G("builtins", "frozenset"), b"(Tl\x85", b"", b"}\x92", []),
    "load-type-set": (_load_type("set"), b"(Tl\x85", b"", b"R", []),
    "load-type-frozenset": (_load_type("frozenset"), b"(Tl\x85", b"", b"R", []),
    "load-type-dict": (_load_type("dict"), b"(TN\x86l\x85", b"", b"R", []),
    "build-of-one-state-keyed-by-the-tuple": (_G("collections", "Counter"), b"}TNs", b")\x81", b"b", []),
    "an-allowed-partial-of-frozenset": (
        _G("functools", "partial"),
        b"(Tl",
        _G("builtins", "frozenset"),
        b"\x86R)R",
        ["functools.partial"],
    ),
}


def _unguarded_calls(maker: str, calls: int, levels: int = 17) -> bytes:
    """What no guard sees hashing T_levels (each reference counted, within the text's
    allowance), again and again: unless it is added up, the work grows with the square of the
    text (see _hashing_calls)."""
    made, given, between, after, _ = _UNGUARDED[maker]
    tuple_, callee, arguments = (b"h" + bytes([index]) for index in range(levels, levels + 3))
    out = b"\x80\x04" + _doubled_tuple(levels) + made + b"q" + callee[1:] + b"0"
    out += given.replace(b"T", tuple_) + b"q" + arguments[1:] + b"0"
    return out + (callee + between + arguments + after + b"0") * calls + b"N."


# bool(NotImplemented): a DeprecationWarning, which the warnings machinery records in the
# __warningregistry__ of the module whose frame called the unpickler (created where missing,
# and, where the warning is shown, holding it so that it is not shown again).
_BOOL_OF_NOT_IMPLEMENTED = b"\x80\x04" + _G("builtins", "bool") + _G("builtins", "NotImplemented") + b"\x85R."

# name: (allow, text, what decode does that restricted.decode must not: an audit event, a changed
# state, or how the load ends; the seconds each load may take in the child)
ROWS = {
    # 200,000 levels, 1.2 MB of text: the child dies of a stack overflow in tuple's hash (after
    # some seconds of restricted's own judgement of 200,000 NEWOBJs).
    "newobj-of-tuple-on-a-list-nested-past-the-depth-limit": (
        [],
        _nested_tuples("newobj", 200_000),
        ("ended", "signal 11"),
        40,
    ),
    "a-loaded-tuple-type-called-on-a-list-nested-past-the-depth-limit": (
        [],
        _nested_tuples("load-type", 200_000),
        ("ended", "signal 11"),
        40,
    ),
    # Constructors taken to build in bounded time (float, uuid.UUID), or whose reading of bytes
    # is not weighed (int: _exponent reads str, not bytes), called on one long literal some
    # thousands of times: 300 to 540 kB of text, some seconds to minutes.
    "float-of-one-long-string-again-and-again": (
        [],
        _calls_on_one_long_literal(_G("builtins", "float"), _U("1" * 300_000), 40_000),
        ("ended", "time"),
        4,
    ),
    "int-of-one-long-bytes-string-again-and-again": (
        [],
        _calls_on_one_long_literal(_G("builtins", "int"), oracle.binbytes(b"f" * 300_000), 10_000, b"K\x10"),
        ("ended", "time"),
        4,
    ),
    "uuid-of-one-long-hex-string-again-and-again": (
        [],
        _calls_on_one_long_literal(_G("uuid", "UUID"), _U("-" * 300_000 + "0" * 32), 3_000),
        ("ended", "time"),
        4,
    ),
    "bool-of-not-implemented-writes-a-module-warning-registry": (
        [],
        _BOOL_OF_NOT_IMPLEMENTED,
        ("changed", "warnings"),
        4,
    ),
    "fraction-of-a-decimal-of-many-digits-again-and-again": (
        [],
        _calls_on_one_long_literal(_G("fractions", "Fraction"), _MANY_DIGITS, 1_000),
        ("ended", "time"),
        4,
    ),
    # 10,000 calls, 70 kB: each hashes 524,287 objects, some milliseconds; decode runs for
    # about a minute.
    **{
        f"{name}-hashes-one-list-of-a-wide-tuple-again-and-again": (
            [],
            _hashing_calls(name, 10_000),
            ("ended", "time"),
            4,
        )
        for name in _HASHING
    },
    **{
        f"{maker}-hashes-one-list-of-a-wide-tuple-again-and-again": (
            _UNGUARDED[maker][4],
            _unguarded_calls(maker, 10_000),
            ("ended", "time"),
            4,
        )
        for maker in _UNGUARDED
    },
}


@pytest.fixture(scope="module")
def outcomes():
    return oracle.loaded_three_ways(ROWS)


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_what_decode_does_restricted_decode_refuses_before_it_happens(name, outcomes):
    real, restricted_, _ = outcomes[name]
    oracle.refused_before_the_harm(ROWS[name][2], real, restricted_)


# describe reads each text within its limits (an incomplete report where it cannot follow) and
# changes nothing: the nested tuples end its reading at its budget of items looked through (its
# depth check comes second), the calls again and again at the text's allowance, which each call
# is charged what it reads, as restricted's guards charge it; and it calls bool on a stand-in,
# never on NotImplemented itself. (The child's alarm ends the load as "time" however the loader
# met it: describe takes it for its own fault, or for the error of the call it met it in.)
@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


@pytest.mark.parametrize("maker", _MAKERS)
def test_tuples_made_from_lists_nest_no_deeper_than_the_limit(maker):
    # docs/restricted.md: values built by calls nest at most 1,000 deep. 1,500 levels, 9 kB.
    with pytest.raises(ForbiddenGlobal, match="nested deeper than 1000"):
        decode(_nested_tuples(maker, 1_500, in_a_set=False).hex())


@pytest.mark.parametrize(
    ("digits", "refused"),
    [
        pytest.param(_U("f" * 20_000), True, id="str"),
        pytest.param(oracle.binbytes(b"f" * 20_000), True, id="bytes"),
    ],
)
def test_int_reads_no_number_past_the_digit_limit_from_str_or_bytes(digits, refused):
    # docs/restricted.md: numbers reach at most 10,000 digits. int(20,000 hex digits, 16) has
    # 24,000 decimal digits; int reads bytes as it reads str.
    data = b"\x80\x04" + _G("builtins", "int") + digits + b"K\x10\x86R."
    with pytest.raises(ForbiddenGlobal, match="10\\*\\*"):
        decode(data.hex())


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


@pytest.mark.parametrize("name", _HASHING)
def test_what_the_calls_hash_is_added_up_and_describe_stops_in_restricteds_words(name):
    # docs/restricted.md: all the set items and keys a load hashes, each reference counted, stay
    # within the text's allowance. Three calls of 65,535 each, 2 kB of text: 100,000 allowed.
    data = _hashing_calls(name, 3, levels=14)
    with pytest.raises(ForbiddenGlobal) as refused:
        decode(data.hex())
    assert (refused.value.name, refused.value.kind) == (name, Refused.SIZE)
    assert str(refused.value) == f"the pickle asks for too much: {name}: {REACHES_TOO_FAR}"
    description = describe_pickle(data)
    assert reason_text(description.stopped_because) == str(refused.value)
    assert [large.name for large in description.too_large] == [name]
    # One call is within the allowance, and loads.
    decode(_hashing_calls(name, 1, levels=14).hex())


@pytest.mark.parametrize(
    "value",
    [
        pytest.param({(i, str(i)) for i in range(5_000)}, id="set-of-tuples"),
        pytest.param(frozenset(range(20_000)), id="frozenset-of-ints"),
        pytest.param(collections.Counter({(i, i): i for i in range(5_000)}), id="counter-of-tuples"),
        pytest.param(collections.OrderedDict.fromkeys(map(str, range(5_000))), id="ordered-dict"),
    ],
)
def test_usual_sets_and_counters_written_as_calls_still_load(value):
    # Below protocol 3, pickle writes sets and frozensets as calls on a list, a Counter as a
    # call on a dict: each item's reach is charged once, well within the allowance.
    for protocol in (2, 4):
        assert decode(pickle.dumps(value, protocol).hex()) == value


@pytest.mark.parametrize("maker", _UNGUARDED)
def test_what_unguarded_calls_hash_is_added_up_too(maker):
    # docs/restricted.md: all the set items and keys a load hashes, each reference counted, stay
    # within the text's allowance; what no guard sees is weighed before the load. Three of
    # 65,535 each, 2 kB of text: 100,000 allowed.
    allow = _UNGUARDED[maker][4]
    data = _unguarded_calls(maker, 3, levels=14)
    with pytest.raises(ForbiddenGlobal, match="all the set items and keys") as refused:
        decode(data.hex(), allow=allow)
    assert refused.value.kind == Refused.SIZE
    assert reason_text(describe_pickle(data).stopped_because) == str(refused.value)
    # One of half as many is within the allowance (BUILD's state dict hashed its key once
    # already, as it was made), and loads.
    decode(_unguarded_calls(maker, 1, levels=13).hex(), allow=allow)


def test_what_the_judgement_charged_is_where_the_guards_go_on_from():
    # One total for the load: a NEWOBJ of frozenset, charged before the load, and a guarded call
    # of frozenset during it, each of 65,535 and so each within the 179-byte text's allowance of
    # 68,400, are refused together.
    levels, frozenset_class, listed, frozenset_call = 14, b"\x0f", b"\x10", b"\x11"
    data = (
        b"\x80\x04"
        + _doubled_tuple(levels)
        + _G("builtins", "frozenset") + b"q" + frozenset_class + b"0"
        + b"(h" + bytes([levels]) + b"lq" + listed + b"0"
        + _G("builtins", "frozenset") + b"q" + frozenset_call + b"0"
        + b"h" + frozenset_class + b"h" + listed + b"\x85\x810"  # NEWOBJ: the class itself
        + b"h" + frozenset_call + b"h" + listed + b"\x85R0"  # REDUCE: frozenset's guard
        + b"N."
    )  # fmt: skip
    with pytest.raises(ForbiddenGlobal, match="all the set items and keys") as refused:
        decode(data.hex())
    assert (refused.value.name, refused.value.kind) == ("builtins.frozenset", Refused.SIZE)
    # Either alone loads.
    alone = data.replace(b"h" + frozenset_call + b"h" + listed + b"\x85R0", b"")
    assert decode(alone.hex()) is None


class _Hashed:
    """Counts the hashes the real unpickler takes of its objects."""

    count = 0

    def __hash__(self):
        _Hashed.count += 1
        return 0


@pytest.mark.parametrize(
    "name", sorted(name for name in SHAPES if name.partition(".")[0] in ("builtins", "collections"))
)
def test_what_newobj_hashes_is_what_the_policy_charges(name):
    # NEWOBJ takes the class itself, so no guard sees its __new__: admit charges what the
    # arguments weigh where the __new__ hashes them (_HASHED_BY_NEW), nowhere else. Held here
    # against the real unpickler, on a list of two objects and of two pairs.
    module, _, attribute = name.rpartition(".")
    item = _G(__name__, "_Hashed") + b")\x81"
    for pair in (b"", b"N\x86"):
        _Hashed.count = 0
        with contextlib.suppress(TypeError):  # a __new__ that takes no such argument
            pickle.loads(b"\x80\x04" + _G(module, attribute) + b"(" + (item + pair) * 2 + b"l\x85\x81.")
        assert (_Hashed.count > 0) == (name in _HASHED_BY_NEW), (name, pair)
