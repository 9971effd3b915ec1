"""The pass over a pickle's opcodes (hexpickle._plan, pickle_plan.h) against the real thing: the C
unpickler reading the same bytes from a stream, as decode reads them, with a find_class that
records what it is asked for and hands out a stand-in that takes any call, item and state. The
globals the plan lists are the ones the load asks for, in the same order (or unknown, which the
loader refuses; the plan may list more only past a point where the load fails); and where the
load sets state, items or appends on what find_class handed out, the plan lists a target."""

import io
import pickle
import struct

import oracle
import pytest
from assembler import Build, Call, Global, NewObj, StackGlobal, encode, ops, program

from hexpickle._plan import Made, Stop, plan, shape
from hexpickle._policy import MAX_DEPTH, item_budget
from hexpickle.text._unhex import weigh

pytestmark = pytest.mark.python

LIMIT = 1 << 24


class _Anything:
    """Takes any call, item, append and state, and records what was done to it."""

    acted: list[str]

    def __init__(self, *args, **kwargs):
        pass

    def __call__(self, *args, **kwargs):
        return _Anything()

    def __setstate__(self, state):
        _Anything.acted.append("b")

    def __setitem__(self, key, value):
        _Anything.acted.append("s")

    def append(self, item):
        _Anything.acted.append("a")

    def extend(self, items):
        _Anything.acted.append("e")

    def add(self, item):
        _Anything.acted.append("add")

    def __hash__(self):
        return 0


def _load(data: bytes) -> tuple[list[tuple[str, str]], bool]:
    """The globals the stream unpickler asks for, and whether the load reached STOP."""
    asked: list[tuple[str, str]] = []

    class Recording(pickle.Unpickler):
        def find_class(self, module, name):
            asked.append((module, name))
            return type(f"Global{len(asked)}", (_Anything,), {})

        def persistent_load(self, pid):
            raise pickle.UnpicklingError("no persistent ids")

    _Anything.acted = []
    try:
        Recording(io.BytesIO(data)).load()
    except Exception:
        return asked, False
    return asked, True


CORPUS = oracle.corpus()
PICKLES = {**CORPUS, **oracle.mutants(CORPUS, 3000, seed=27)}


@pytest.mark.parametrize("name", PICKLES)
def test_the_plan_lists_the_globals_the_load_asks_for(name):
    data = PICKLES[name]
    found = plan(data, item_budget(len(data)), MAX_DEPTH)
    if found.stop != Stop.END:
        return  # refused outright: an extension code, a persistent id, a buffer, the memo
    planned = [(module, name) for module, name, _, _ in found.globals]
    asked, finished = _load(data)
    # Each as the load asks for it, or unknown (a STRING operand, say), which the loader refuses.
    assert len(planned) >= len(asked)
    assert all(known in (real, (None, None)) for known, real in zip(planned, asked, strict=False))
    if finished:
        assert len(planned) == len(asked)
    if _Anything.acted:  # the load set state, items or appends on what find_class handed out
        assert found.targets


def test_a_frame_that_a_read_runs_past_is_read_as_the_stream_unpickler_reads_it():
    hidden = oracle.call_system("true")
    data = oracle.frame_straddle(hidden)
    asked, _ = _load(data)
    found = plan(data, LIMIT, MAX_DEPTH)
    assert asked == [("posix", "system")]
    assert [(module, name) for module, name, _, _ in found.globals] == asked
    assert found.dropped
    assert not plan(oracle.corpus()["dill-plain-4"], LIMIT, MAX_DEPTH).dropped


@pytest.mark.parametrize(
    ("data", "stop"),
    [
        (b"\x80\x02\x82\x01.", Stop.EXTENSION),
        (b"\x80\x02\x83\x01\x00.", Stop.EXTENSION),
        (b"\x80\x02\x84\x01\x00\x00\x00.", Stop.EXTENSION),
        (b"Pkey\n.", Stop.PERSISTENT_ID),
        (b"\x80\x05N\x97.", Stop.BUFFER),
        (b"\x80\x04Nr\x00\x00\x00\x05.", Stop.MEMO),
    ],
    ids=["ext1", "ext2", "ext4", "persid", "next-buffer", "memo"],
)
def test_what_no_restricted_load_may_meet_stops_the_plan(data, stop):
    assert plan(data, 1 << 16, MAX_DEPTH).stop == stop


def _doubled(levels: int, *pair: str, called: bool = False) -> bytes:
    """A value made levels times of two references to the one below (BINGET, memoized): a tuple
    of two (pair "TUPLE2"), a list of two ("EMPTY_LIST", "MARK", ..., "APPENDS"), or, called,
    builtins.tuple on a list of two. What hashing the last would walk doubles at each level."""
    out = ops("PROTO", b"\x04")
    if called:
        out += encode(Global("builtins", "tuple")) + ops("MEMOIZE")
    out += ops("BININT1", b"\x01", "MEMOIZE")
    below = int(called)
    for _ in range(levels):
        twice = ops("BINGET", bytes([below]), "BINGET", bytes([below]))
        if pair[0] == "TUPLE2":
            out += twice + ops("TUPLE2")
        else:
            out += (ops("BINGET", b"\x00") if called else b"") + ops(*pair[:2]) + twice + ops(*pair[2:])
            out += ops("TUPLE1", "REDUCE") if called else b""
        out += ops("MEMOIZE")
        below += 1
    return out + ops("STOP")


def _filled_after_the_arguments(references: int) -> bytes:
    """builtins.tuple called on a list that is filled, with references to a tuple of 2**17
    objects, after the call's arguments (a tuple of the list) are made."""
    out = _doubled(16, "TUPLE2")[:-1] + ops("POP") + encode(Global("builtins", "tuple"))
    out += ops("EMPTY_LIST", "MEMOIZE", "TUPLE1", "BINGET", b"\x11", "MARK")
    out += ops("BINGET", b"\x10") * references + ops("APPENDS", "POP", "REDUCE")
    return out + ops("STOP")


@pytest.mark.parametrize(
    ("data", "stop"),
    [
        (_doubled(40, "TUPLE2"), Stop.HEAVY),
        (_doubled(40, "EMPTY_LIST", "MARK", "APPENDS", called=True), Stop.HEAVY),
        (_doubled(20, "TUPLE2"), Stop.END),  # 2**21 objects, within the allowance given
        (_doubled(40, "EMPTY_LIST", "MARK", "APPENDS"), Stop.END),  # hashing stops at a list
        (_filled_after_the_arguments(1024), Stop.HEAVY),  # the call makes a tuple of 2**27
        (_filled_after_the_arguments(16), Stop.END),
    ],
    ids=[
        "tuples",
        "tuple-called-on-lists",
        "tuples-within",
        "lists",
        "list-filled-late",
        "list-filled-late-within",
    ],
)
def test_references_to_references_stop_the_plan_where_hashing_would_outgrow_the_text(data, stop):
    assert plan(data, 1 << 24, MAX_DEPTH).stop == stop
    assert pickle.loads(data) is not None  # a pickle that loads (hashing nothing)


def _tuple_of_a_list_of(references: int, index: int) -> bytes:
    """builtins.tuple of a list of references to memo index, memoized next to it and popped."""
    many = b"h" + bytes([index])
    return oracle.stack_global("builtins", "tuple") + b"](" + many * references + b"e\x85R\x940"


@pytest.mark.parametrize(
    ("order", "between", "stop"),
    [
        (range(40, -1, -1), b"", Stop.HEAVY),
        ([*range(39, 0, -2), *range(40, -1, -2)], b"", Stop.HEAVY),
        (range(41), b"", Stop.HEAVY),  # each state before anything refers to its point: weighed as read
        (range(20, -1, -1), b"", Stop.END),  # 2**21 fields, within the allowance given
        # A call given 1,024 references to P_15 before its state (P_15 within the allowance, the
        # tuple it makes 2**26), and 16 (2**20).
        (range(15, -1, -1), _tuple_of_a_list_of(1024, 16), Stop.HEAVY),
        (range(15, -1, -1), _tuple_of_a_list_of(16, 16), Stop.END),
    ],
    ids=[
        "from-the-top",
        "odd-levels-first",
        "from-the-bottom",
        "from-the-top-within",
        "a-call-given-many-references",
        "a-call-given-a-few-references",
    ],
)
def test_states_given_after_the_objects_are_referred_to_are_weighed_from_the_final_states(
    order, between, stop
):
    # Points of two references to the point below, all made first, then given their states.
    data = oracle.points_given_states_later(order, between=between)
    assert plan(data, LIMIT, MAX_DEPTH).stop == stop
    assert weigh(data, LIMIT)[0] == stop  # describe's pass, which reads on as the unpickler does


def _ring(count: int) -> bytes:
    """count objects made first, then each given the state {prev, next}: a ring, written flat."""
    out = b"\x80\x04" + oracle.stack_global("oracle", "Stateful") + b"\x94" + b"h\x00)\x81\x940" * count
    for i in range(count):
        get = [b"j" + struct.pack("<I", k % count + 1) for k in (i, i - 1, i + 1)]
        out += get[0] + b"}(" + oracle.unicode("prev") + get[1] + oracle.unicode("next") + get[2] + b"ub0"
    return out + b"j\x01\x00\x00\x00."


def test_a_cycle_is_weighed_once_round():
    # Each object is given its state after the one before it refers to it: all are weighed again,
    # and one met again while it is being weighed counts what it was weighed at so far (hashing
    # that walked the states would go round the ring until the recursion limit stopped it).
    data = _ring(1000)
    assert plan(data, item_budget(len(data)), MAX_DEPTH).stop == Stop.END
    assert weigh(data, item_budget(len(data)))[0] == Stop.END
    ring = pickle.loads(data)
    assert (ring.next.prev, ring.prev.prev.next.next) == (ring, ring)


def test_what_the_text_acts_on_is_described_by_its_maker():
    g = oracle.stack_global
    data = (
        b"\x80\x04"
        + g("collections", "OrderedDict")
        + b")R\x94"  # OrderedDict(), memoized
        + oracle.unicode("a")
        + b"K\x01s"  # SETITEM on it
        + g("builtins", "dict")
        + b"0h\x00"  # the same object through the memo
        + b"}b."  # BUILD on it
    )
    found = plan(data, LIMIT, MAX_DEPTH)
    (target,) = found.targets  # listed once, whatever acts on it
    assert target == (ord("s"), (Made.CALL, (Made.GLOBAL, 0), (Made.TUPLE, 0, ())))
    roles = [roles for _, _, roles, _ in found.globals]
    assert roles == [1, 0]  # called; the popped dict plays no role


def _judged_part(found):
    """What the policy reads of a plan (repr, so that a NaN equals itself)."""
    return repr((found.stop, found.globals, found.targets, found.calls))


def _shape_of(data: bytes) -> bytes:
    return shape(data, item_budget(len(data)), MAX_DEPTH).shape


def test_texts_of_one_shape_have_one_plan():
    # The loader judges a shape once: over the corpus and its mutants, no shape may stand for two
    # plans.
    plans: dict[bytes, str] = {}
    for data in PICKLES.values():
        found = plan(data, item_budget(len(data)), MAX_DEPTH)
        assert plans.setdefault(_shape_of(data), _judged_part(found)) == _judged_part(found)


_DATETIME = Global("datetime", "datetime")


def _newobj_of_kept_arguments(kept: int) -> bytes:
    """NEWOBJ of datetime on (1,), then on (2,), each memoized, then on the one at memo index
    `kept` (1 or 2), which the shape names by what it wrote before."""
    made = ops("BINGET", b"\0", "BININT1", b"%c", "TUPLE1", "MEMOIZE", "NEWOBJ", "POP")
    return (
        ops("PROTO", b"\4")
        + encode(_DATETIME)
        + ops("MEMOIZE", "POP")
        + made % 1
        + made % 2
        + ops("BINGET", b"\0", "BINGET", bytes([kept]), "NEWOBJ", "STOP")
    )


@pytest.mark.parametrize(
    ("first", "second"),
    [
        # What the policy reads.
        (program(Call(_DATETIME, b"a")), program(Call(Global("datetime", "date"), b"a"))),
        (program(Call(_DATETIME, b"a")), program(_DATETIME)),  # called, or a value
        (program(Call(_DATETIME, b"a"), protocol=2), program(Call(_DATETIME, b"a"), protocol=3)),
        (
            program(NewObj(Global("builtins", "bytes"), (5,))),
            program(NewObj(Global("builtins", "bytes"), (7,))),
        ),
        (
            program(NewObj(Global("builtins", "int"), ("1",))),
            program(NewObj(Global("builtins", "int"), (b"1",))),
        ),
        (program(NewObj(_DATETIME, (), {"a": 1})), program(NewObj(_DATETIME, (), {"a": 1, "b": 2}))),
        (program(NewObj(_DATETIME, (1, 2, 3, 4))), program(NewObj(_DATETIME, (1, 2, 3, 4, 5)))),
        (program(Build(Call(_DATETIME), {})), program(Build(NewObj(_DATETIME), {}))),
        (program(Build(Call(_DATETIME), {})), program(Build(Call(_DATETIME), {"a": 1}), Call(_DATETIME))),
        (program(Call(Call(_DATETIME), "x")), program(Call(Call(_DATETIME), "y"))),
        (program(StackGlobal("datetime", "date")), program(StackGlobal("datetime", 1))),
        (program(Call(_DATETIME, b"a")), b"\x80\x02\x82\x01" + program(Call(_DATETIME, b"a"))[2:]),
        (_newobj_of_kept_arguments(1), _newobj_of_kept_arguments(2)),
    ],
    ids=[
        "name",
        "role",
        "protocol",
        "newobj-argument",
        "newobj-argument-type",
        "newobj-ex-keywords",
        "tuple-past-the-kept-items",
        "maker-of-the-target",
        "count-of-a-target",
        "argument-of-a-call-of-a-call",
        "stack-global-operand",
        "stop",
        "arguments-described-before",
    ],
)
def test_what_the_policy_reads_tells_shapes_apart(first, second):
    assert _judged_part(plan(first, LIMIT, MAX_DEPTH)) != _judged_part(plan(second, LIMIT, MAX_DEPTH))
    assert _shape_of(first) != _shape_of(second)


def test_values_the_policy_does_not_read_leave_the_shape_alone():
    # Rows that differ only in what calls are given at the load (checked there, by the guards)
    # are judged once.
    rows = [program({"when": Call(_DATETIME, stamp), "n": n}) for stamp, n in ((b"a", 1), (b"bb", 2**40))]
    assert _shape_of(rows[0]) == _shape_of(rows[1]) != b""
    assert _shape_of(program({"a": [1, 2]})) == b""  # nothing to judge


def _random_text(rng) -> bytes:
    """A short run of opcodes drawn from few globals, strings and numbers, so that texts of one
    shape recur: globals by each of the three opcodes, literals of every kind (with and without a
    value the plan carries), containers, the memo, calls, BUILD and frames."""
    names = [b"datetime\ndatetime\n", b"__builtin__\nset\n", b"copyreg\n_reconstructor\n"]
    names += [b"collections\nOrderedDict\n", b"dill._dill\n_load_type\n", b"builtins\ngetattr\n"]
    texts = [b"datetime", b"date", b"set", b"a", b"\xff", b""]

    def counted(op: bytes, width: int) -> bytes:
        text = rng.choice(texts)
        return op + len(text).to_bytes(width, "little") + text

    choices = [
        lambda: b"c" + rng.choice(names),
        lambda: b"(i" + rng.choice(names),
        lambda: counted(b"\x8c", 1),
        lambda: counted(b"X", 4),
        lambda: counted(b"U", 1),
        lambda: counted(b"C", 1),
        lambda: counted(b"\x96", 8),
        lambda: b"V" + rng.choice(texts) + b"\n",
        lambda: b"I" + rng.choice([b"0", b"01", b"2"]) + b"\n",
        lambda: b"K" + bytes([rng.randrange(3)]),
        lambda: b"G" + rng.choice([b"\0" * 8, b"\x80" + b"\0" * 7]),
        lambda: b"\x8a" + rng.choice([b"\x00", b"\x01\x01"]),
        lambda: b"h" + bytes([rng.randrange(6)]),
        lambda: b"q" + bytes([rng.randrange(3)]),
        lambda: b"\x95" + rng.randrange(12).to_bytes(8, "little"),
        *(lambda op=op: bytes([op]) for op in b"\x93NN()]}\x8ftld\x85\x86\x87aseuRR\x81\x81\x92obb"),
        *(lambda op=op: bytes([op]) for op in b"\x94\x94012"),
    ]
    body = b"".join(rng.choice(choices)() for _ in range(rng.randrange(4, 30)))
    first = b"c" + rng.choice(names) if rng.random() < 0.5 else b""
    return b"\x80" + bytes([rng.choice([2, 4])]) + first + body + b"."


def test_texts_of_one_shape_are_judged_alike():
    # What the loader remembers by a shape: the policy's judgement, for each allow-list, of every
    # text of that shape whose judgement did not weigh its size.
    import random

    from hexpickle.restricted import _judged, allowed

    lists = [(), ("datetime.datetime", "datetime.date", "collections.OrderedDict"), ("builtins.getattr",)]
    rng = random.Random(5)
    judged: dict[tuple[bytes, int], tuple[str, bytes]] = {}
    for _ in range(12_000):
        data = _random_text(rng)
        found = _shape_of(data)
        if not found:
            continue
        for index, allow in enumerate(lists):
            admission, weighed = _judged(data, allowed(allow))
            if not weighed:
                first = judged.setdefault((found, index), (repr(admission), data))
                assert first[0] == repr(admission), (first[1], data, allow)


@pytest.mark.parametrize("text", [b"\x80\x02cm\nn\n)R}(K\x01eb.", b"\x80\x02cuuid\nUUID\n)\x81}(K\x01eb."])
def test_a_state_that_appends_acted_on_is_read_without_its_entries(text):
    # BUILD gives an object a dict that APPENDS acted on (the unpickler calls the dict's append,
    # which it lacks): its entries are no longer what SETITEM(S) put in, and the pass read past
    # its records for them (a crash in restricted.decode, found by fuzz-restricted).
    ((_, state, _),) = plan(text, item_budget(len(text)), MAX_DEPTH).states
    assert state[2:] == (0xFFFFFFFF, ())
    from hexpickle.describe import describe_pickle
    from hexpickle.restricted import ForbiddenGlobal, decode

    with pytest.raises((ForbiddenGlobal, pickle.UnpicklingError)):
        decode(text.hex())
    assert not describe_pickle(text).complete
