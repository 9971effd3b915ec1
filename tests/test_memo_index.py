"""hexpickle.text._unhex.largest_memo_index, against the standard library's reading of pickles.

The oracle is pickletools.genops: the largest argument of its PUT, BINPUT and LONG_BINPUT
opcodes, up to its STOP or to where it fails. Where the two read a pickle alike they must agree;
where genops fails, the walk may go on (it only stops where the C unpickler would), so it must
find at least what genops found. The odd decimal texts of PUT are checked against the C
unpickler itself.
"""

import array
import mmap
import pickle
import pickletools
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from hexpickle.text._unhex import largest_memo_index

# The walk is the same code whatever hex kernels the module runs (make test-walk also runs it
# under the sanitizers): its tests run once.
pytestmark = pytest.mark.python

HUGE = 2**63 - 1  # what an index too large for int64 counts as
PUT_OPCODES = {"PUT", "BINPUT", "LONG_BINPUT"}


def genops_largest(data):
    """(the largest memo index genops reads, True if it read up to STOP without failing)."""
    largest = -1
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a mutant STRING's bad escape
            for opcode, arg, _ in pickletools.genops(data):
                if opcode.name in PUT_OPCODES:
                    if arg < 0:  # both unpicklers refuse it: "negative PUT argument"
                        return largest, False
                    largest = max(largest, min(int(arg), HUGE))
    except Exception:
        return largest, False
    return largest, True


def check_against_genops(data):
    expected, complete = genops_largest(data)
    found = largest_memo_index(data)
    if complete:
        assert found == expected
    else:
        assert found >= expected


class Node:
    def __init__(self, *items):
        self.items = list(items)


def shared_values():
    """Values whose pickles use the memo, with strings that look like opcodes."""
    opcode_like = "r\xff\xff\xff\x7fp99\nq\x09"
    inner = [opcode_like, b"r\x00\x00\x00\x05", "p123\n"]
    node = Node(inner, inner)
    node.items.append(node)  # a cycle
    many = [str(i) for i in range(300)]  # more than 256 memo entries: LONG_BINPUT, long PUTs
    big = [bytes(range(256)) * 300, many, many]  # over 64 KiB: several frames in protocols 4, 5
    return {
        "none": None,
        "ints": [0, 1, -1, 255, 256, 65535, 2**31, -(2**31) - 1, 2**64, -(2**200)],
        "floats": [0.5, -1e300, float("inf")],
        "opcode-like": (opcode_like, opcode_like.encode("latin-1"), bytearray(b"p5\n.")),
        "shared": [inner, inner, {"k": inner, "r": (inner,)}],
        "cycle": node,
        "sets": [{1, 2}, frozenset({"p", "q"})],
        "many": [many, many],
        "big": big,
    }


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize(("name", "value"), list(shared_values().items()))
def test_real_pickles_agree_with_genops(name, value, protocol):
    data = pickle.dumps(value, protocol)
    check_against_genops(data)
    # And the unused PUTs dropped, leaving gaps in the indices.
    check_against_genops(pickletools.optimize(data))


def test_real_pickles_name_large_indices():
    # So the agreement above is not only on -1: protocols 0 to 3 memoize by PUT.
    value = shared_values()["many"]
    assert [largest_memo_index(pickle.dumps(value, protocol)) for protocol in range(6)] == [
        301,
        301,
        301,
        301,
        -1,  # protocols 4 and 5 memoize by MEMOIZE, which names no index
        -1,
    ]


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_every_truncation_agrees_with_genops(protocol):
    # A cut inside an opcode or its argument ends the walk before that opcode, as in genops.
    data = pickle.dumps(shared_values()["shared"], protocol)
    for end in range(len(data) + 1):
        assert largest_memo_index(data[:end]) == genops_largest(data[:end])[0], data[:end]


LENGTH_SIZES = {
    pickletools.TAKEN_FROM_ARGUMENT1: 1,
    pickletools.TAKEN_FROM_ARGUMENT4: 4,
    pickletools.TAKEN_FROM_ARGUMENT4U: 4,
    pickletools.TAKEN_FROM_ARGUMENT8U: 8,
}


def sample_argument(argument):
    """An argument of the given pickletools.ArgumentDescriptor, that a walk that reads too much
    or too little of it stops on (its zero bytes are no opcode, a line ends in a newline)."""
    if argument is None:
        return b""
    lines = {
        "decimalnl_short": b"3\n",
        "decimalnl_long": b"3\n",
        "floatnl": b"1.5\n",
        "stringnl": b"'s'\n",
        "stringnl_noescape": b"s\n",
        "stringnl_noescape_pair": b"m\nn\n",
        "unicodestringnl": b"u\n",
    }
    if argument.name in lines:
        return lines[argument.name]
    if argument.n >= 0:
        return bytes(argument.n)
    return (2).to_bytes(LENGTH_SIZES[argument.n], "little") + bytes(2)


OPCODES = [opcode for opcode in pickletools.opcodes if opcode.name != "STOP"]


@pytest.mark.parametrize("opcode", OPCODES, ids=[opcode.name for opcode in OPCODES])
def test_every_opcode_is_stepped_over_with_its_argument(opcode):
    data = b"q\x01" + opcode.code.encode("latin-1") + sample_argument(opcode.arg) + b"q\x07."
    assert genops_largest(data) == (7, True)
    assert largest_memo_index(data) == 7


def test_a_byte_that_is_no_opcode_ends_the_walk():
    codes = {opcode.code.encode("latin-1") for opcode in pickletools.opcodes}
    unknown = [bytes([byte]) for byte in range(256) if bytes([byte]) not in codes]
    assert len(unknown) == 256 - 68
    assert [code for code in unknown if largest_memo_index(b"q\x01" + code + b"q\x07.") != 1] == []


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(b"", -1, id="empty"),
        pytest.param(b"N.", -1, id="no-put"),
        pytest.param(b"\x80\x04Nr\x00\x00\x00\x050N.", 0x05000000, id="long-binput-1.25GiB"),
        pytest.param(b"Nr\xff\xff\xff\xff.", 2**32 - 1, id="long-binput-largest"),
        pytest.param(b"Nq\xff\x94q\x03.", 255, id="binput-unsigned"),
        pytest.param(b"Nq\x01.r\xff\xff\xff\xff", 1, id="after-stop"),
        pytest.param(b"Nq\x01", 1, id="no-stop"),
        pytest.param(b"Nq\x01r\xff\xff\xff", 1, id="long-binput-cut"),
        pytest.param(b"Nq\x01p7", 1, id="put-without-newline"),
        pytest.param(b"Nq\x01\xffr\xff\xff\xff\xff.", 1, id="unknown-opcode"),
        pytest.param(b"Nq\x01T\xff\xff\xff\xffr\xff\xff\xff\xff.", 1, id="binstring-negative"),
        pytest.param(b"Nq\x01\x8b\x00\x00\x00\x80r\xff\xff\xff\xff.", 1, id="long4-negative"),
        pytest.param(b"Nq\x01T\xff\xff\xff\x7fr\xff\xff\xff\xff.", 1, id="binstring-too-long"),
        pytest.param(b"Nq\x01\x8e" + b"\xff" * 8 + b"r\xff\xff\xff\xff.", 1, id="binbytes8-2**64-1"),
        pytest.param(b"Nq\x01B\xff\xff\xff\xffq\x09.", 1, id="binbytes-unsigned-too-long"),
        pytest.param(b"NT\x05\x00\x00\x00r\xff\xff\xff\xffq\x01q\x02.", 2, id="binstring-holding-puts"),
        pytest.param(b"N\x8c\x05r\xff\xff\xff\xffq\x02.", 2, id="unicode-holding-put"),
        pytest.param(b"Ncm\nq\x09\nq\x02.", 2, id="global-second-line"),
        pytest.param(b"Nimod\nname\np9\nq\x02.", 9, id="inst-then-put"),
        pytest.param(b"NI12\nq\x02F1e9\np5\n.", 5, id="lines-skipped"),
        pytest.param(b"\x80\x04\x95q\x09r\xff\xff\xff\xff\xffN\x94q\x02.", 2, id="frame-length-holding-puts"),
        pytest.param(b"\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00Nq\x07.", 7, id="frame-contents-walked"),
        pytest.param(b"\x80\x04\x95\xff\xff\x00\x00\x00\x00\x00\x00Nq\x07.", 7, id="frame-longer-than-data"),
        pytest.param(b"\x80\x09Nq\x07.", 7, id="proto-unknown-number"),
        pytest.param(b"Np-5\nq\x09.", -1, id="put-negative-stops"),
        pytest.param(b"Np5\np3\nq\x04.", 5, id="largest-not-last"),
    ],
)
def test_hostile_and_edge_pickles(data, expected):
    assert largest_memo_index(data) == expected


@pytest.mark.parametrize(
    ("opcode", "expected"),
    [(b"T", -1), (b"\x8b", -1), (b"B", 2**32 - 1), (b"X", 2**32 - 1)],
    ids=["BINSTRING", "LONG4", "BINBYTES", "BINUNICODE"],
)
def test_4_byte_lengths_of_2_gib_and_more(opcode, expected):
    # Negative for BINSTRING and LONG4, which the unpickler refuses; long for the others. Only an
    # input that long tells the two apart: an anonymous map, of which the walk touches two pages.
    length = 2**31 + 10
    with mmap.mmap(-1, 6 + length + 6) as data:
        data[:6] = b"N" + opcode + length.to_bytes(4, "little")
        data[-6:] = b"r\xff\xff\xff\xff."
        assert largest_memo_index(data) == expected


# PUT's decimal text, as the C unpickler reads it: PyLong_FromString on the line up to its first
# NUL byte, with whitespace, one sign and underscores between digits; a negative index refused.
# None: the unpickler refuses the line, and the walk stops there.
PUT_LINES = [
    (b"5", 5),
    (b"0", 0),
    (b"007", 7),
    (b"+5", 5),
    (b"-0", 0),
    (b"-0_0", 0),
    (b"1_000_000", 1_000_000),
    (b" \t\x0b\x0c\r42\r \t", 42),
    (b"5\x00 anything \xff", 5),
    (b"4294967296", 2**32),
    (b"9223372036854775806", HUGE - 1),
    (b"9223372036854775807", HUGE),
    (b"9223372036854775808", HUGE),
    (b"99999999999999999999", HUGE),
    (b"1" + b"0" * 5000, HUGE),  # past int()'s default limit on digits
    (b"", None),
    (b" ", None),
    (b"-5", None),
    (b"-9223372036854775809", None),
    (b"+-5", None),
    (b"+ 5", None),
    (b"_5", None),
    (b"5_", None),
    (b"5__0", None),
    (b"+_5", None),
    (b"5 5", None),
    (b"0x10", None),
    (b"5L", None),
    (b"5.0", None),
    (b"1e3", None),
    (b"\x005", None),
    (b"\x1c5", None),  # str.isspace(), not Py_ISSPACE
    (b"\xa05", None),
    ("\u0665".encode(), None),  # ARABIC-INDIC DIGIT FIVE: int() of str takes it, of bytes not
]


@pytest.mark.parametrize(("line", "index"), PUT_LINES, ids=[repr(line[:24]) for line, _ in PUT_LINES])
def test_put_decimal_text(line, index):
    data = b"Np" + line + b"\nq\x01."
    assert largest_memo_index(data) == (-1 if index is None else max(index, 1))
    # The C unpickler stores the object at that index, or fails on the line.
    if index is not None and index < 2**20:
        assert pickle.loads(b"(Np" + line + b"\n0g%d\nt." % index) == (None,)
    else:
        with pytest.raises((ValueError, OverflowError, MemoryError, pickle.UnpicklingError)):
            pickle.loads(b"Np" + line + b"\n.")


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda data: array.array("B", data)])
def test_any_contiguous_buffer(kind):
    assert largest_memo_index(kind(b"Nq\x05.")) == 5


def test_what_is_not_one_contiguous_buffer_is_refused():
    with pytest.raises(TypeError):
        largest_memo_index("Nq\x05.")
    with pytest.raises(BufferError):
        largest_memo_index(memoryview(b"Nxq\x05.")[::2])


SIZE = 4 << 20


@pytest.mark.parametrize(
    ("data", "largest"),
    [
        (b"p" + b"9" * SIZE + b"\n.", (1 << 63) - 1),
        (b"I" * SIZE, -1),
        (b"(" + b"q\x01" * (SIZE // 2), 1),
        (b"p1\x00" * SIZE, -1),
    ],
    ids=["long-put-line", "lines-to-the-end", "binputs", "put-lines-without-an-end"],
)
def test_long_hostile_inputs_are_read_to_their_answer(data, largest):
    # Lines and lengths that run to the end, many times over. That the walk looks at each byte a
    # few times at most, whatever the input, is counted by the walk's own test (make test-walk),
    # not timed here.
    assert largest_memo_index(data) == largest


# Random values, pickled with every protocol, then mutated.
VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats(allow_nan=False)
    | st.text(alphabet=st.sampled_from("pqr.\n\x00\xff\u20acab09 -_"))
    | st.binary(),
    lambda children: (
        st.lists(children, max_size=6)
        | st.tuples(children, children)
        | st.dictionaries(st.text(max_size=3) | st.integers(), children, max_size=4)
        | st.frozensets(st.integers() | st.text(max_size=3), max_size=4)
        | children.map(lambda child: [child, child, (child,)])  # shared: the memo at work
    ),
    max_leaves=30,
)

# Snippets a mutation may insert: opcodes that name indices, and arguments that take many bytes.
SNIPPETS = st.sampled_from(
    [
        b"r\xff\xff\xff\xff",
        b"r\x00\x00\x00\x05",
        b"q\xfe",
        b"p12\n",
        b"p-3\n",
        b"p 1_0\n",
        b"p99999999999999999999\n",
        b"T\xff\xff\xff\xff",
        b"\x95\x00\x00\x00\x00\x00\x00\x00\x00",
        b"\x8e\x03\x00\x00\x00\x00\x00\x00\x00",
        b"cmod\nname\n",
        b"\n",
        b".",
    ]
)


@st.composite
def mutants(draw):
    value = draw(VALUES)
    data = bytearray(pickle.dumps([value, str(value), value], draw(st.integers(0, 5))))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(data)))
        action = draw(st.sampled_from(["replace", "insert", "delete", "cut"]))
        if action == "replace" and at < len(data):
            data[at] = draw(st.integers(0, 255))
        elif action == "insert":
            data[at:at] = draw(SNIPPETS | st.binary(min_size=1, max_size=5))
        elif action == "delete":
            del data[at : at + draw(st.integers(1, 9))]
        elif action == "cut":
            del data[at:]
    return bytes(data)


# Four times the profile's examples: each costs little (the emulated profile still cuts them).
PROPERTY = settings(
    max_examples=4 * settings.default.max_examples,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)


@PROPERTY
@given(value=VALUES, protocol=st.integers(0, 5))
def test_pickles_of_random_values(value, protocol):
    data = pickle.dumps(value, protocol)
    assert genops_largest(data)[1]
    check_against_genops(data)


@PROPERTY
@given(data=mutants())
def test_mutants_of_them(data):
    check_against_genops(data)
