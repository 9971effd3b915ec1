"""Leaks, threads, memory exhaustion and hostile input: clear exceptions, nothing else."""

import gc
import re
import sys
import threading
import time
import tracemalloc
import unicodedata

import pytest

from hexpickle.text import hex as codec
from hexpickle.text._layout import INVALID_CHARACTERS as INVALID
from hexpickle.text._layout import ODD_LENGTH as ODD
from hexpickle.text._unhex import unhex

with open("/proc/self/maps") as maps:
    UNDER_ASAN = re.search(r"libasan|libclang_rt\.asan", maps.read()) is not None


class Boom(Exception):
    pass


RESULT = object()


def raise_boom(_):
    raise Boom("raised by the stand-in")


# (function, argument, dumps, loads, expected exception type or None)
PATHS = {
    "encode": (codec.encode, b"\x00\xff", None, None, None),
    "encode-dumps-raises": (codec.encode, b"\x00", raise_boom, None, Boom),
    "encode-not-bytes": (codec.encode, bytearray(b"\x00"), None, None, TypeError),
    "encode-no-dill": (codec.encode, b"\x00", "no dill", None, ModuleNotFoundError),
    "decode": (codec.decode, "00ff", None, lambda data: RESULT, None),
    "decode-bytearray": (codec.decode, bytearray(b"00ff"), None, None, None),
    "decode-odd": (codec.decode, "abc", None, None, ValueError),
    "decode-invalid": (codec.decode, "zz", None, None, ValueError),
    "decode-invalid-long": (codec.decode, "00" * 1000 + "zz", None, None, ValueError),
    "decode-loads-raises": (codec.decode, "00", None, raise_boom, Boom),
    "decode-no-dill": (codec.decode, "00", "no dill", None, ModuleNotFoundError),
    "decode-wrong-type": (codec.decode, 1.5, None, None, TypeError),
    "decode-surrogate": (codec.decode, "0\ud800", None, None, TypeError),
    "unhex": (unhex, "00ff", None, None, None),
    "unhex-bytearray": (unhex, bytearray(b"00ff"), None, None, None),
    "unhex-odd": (unhex, "abc", None, None, ValueError),
    "unhex-invalid": (unhex, "zz", None, None, ValueError),
    "unhex-invalid-long": (unhex, "00" * 1000 + "zz", None, None, ValueError),
    "unhex-wrong-type": (unhex, 1.5, None, None, TypeError),
    "unhex-surrogate": (unhex, "0\ud800", None, None, TypeError),
    "valid": (codec.valid, "00ff", None, None, None),
    "valid-wrong-type": (codec.valid, [b"00"], None, None, TypeError),
}


CALLS = 40_000


# Under the sanitizers each call is a hundred times slower, and LeakSanitizer watches the module.
@pytest.mark.skipif(UNDER_ASAN, reason="run in the plain builds; LeakSanitizer covers this build")
@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_no_reference_or_memory_is_leaked(fake_dill, monkeypatch, path):
    function, argument, dumps, loads, error = path
    if dumps == "no dill":
        monkeypatch.setitem(sys.modules, "dill", None)
    elif dumps:
        fake_dill.dumps = dumps
    if loads:
        fake_dill.loads = loads

    def call():
        try:
            return function(argument)
        except Exception as caught:
            assert error is not None, caught
            assert isinstance(caught, error), caught
            return None

    # The stand-in and its functions too: the module must not keep a reference to dill at a call.
    watched = [argument, RESULT, fake_dill, *(getattr(fake_dill, name, None) for name in ("dumps", "loads"))]
    counts = None
    tracemalloc.start()
    try:
        # Two rounds: in the first, the interpreter's free lists and caches fill up (once traced
        # allocations start); in the second they move by a few KiB at most, while a leak of even
        # two bytes a call shows as 80 KB.
        for _ in range(2):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            counts = counts or [sys.getrefcount(obj) for obj in watched]
            for _ in range(CALLS):
                call()
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(obj) for obj in watched] == counts
    assert grown < 64 * 1024, f"{grown} bytes more after {CALLS} calls"


class Slow:
    """Pickling runs Python code that lets other threads run."""

    def __init__(self, payload):
        self.payload = payload

    def __reduce__(self):
        time.sleep(0)
        return (Slow, (self.payload,))

    def __eq__(self, other):
        return isinstance(other, Slow) and other.payload == self.payload


def run_threads(count, work):
    barrier = threading.Barrier(count)
    failures = []

    def run(index):
        barrier.wait()
        try:
            work(index)
        except BaseException as error:  # reported to the main thread below
            failures.append(error)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []


def test_threads_share_objects_and_get_exact_results():
    values = [Slow(i) for i in range(4)] + [Slow(bytes(range(256)) * 40), Slow("é" * 1000)]
    texts = [codec.encode(value) for value in values]

    def work(index):
        for round_ in range(150):
            k = (index + round_) % len(values)
            assert codec.encode(values[k]) == texts[k]
            assert codec.decode(texts[k]) == values[k]
            assert codec.valid(texts[k]) is True
            assert codec.valid(texts[k][:-1]) is False

    run_threads(8, work)


def test_a_bytearray_mutated_by_another_thread_is_seen_in_one_state(fake_dill):
    shared = bytearray(b"00" * 1000)
    states = [b"00" * 1000, b"ff" * 3000, b"0g" * 500, b"abc", b""]
    done = threading.Event()

    def mutate():
        i = 0
        while not done.is_set():
            shared[:] = states[i % len(states)]  # also resizes, moving the buffer
            i += 1

    def read(_):
        for _ in range(3000):
            is_valid = codec.valid(shared)
            assert is_valid in (True, False)
            try:
                result = codec.decode(shared)
            except ValueError as error:
                assert str(error) in (ODD, INVALID)
            else:
                assert result in (
                    bytes.fromhex(s.decode()) for s in states if len(s) % 2 == 0 and b"g" not in s
                )

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        run_threads(7, read)
    finally:
        done.set()
        mutator.join()


LIMITED_MEMORY = """
import resource, sys
from hexpickle._identity_dill import identity_dill
sys.modules["dill"] = identity_dill()
from hexpickle.text import hex
from hexpickle.text._unhex import unhex

pickle = bytes(range(256)) * (96 << 12)  # 96 MiB
text = "a5" * (96 << 20)  # 192 MiB of text for 96 MiB of bytes
wide = "\u20ac" * (32 << 20)  # 64 MiB in the str, 96 MiB as UTF-8
# Text as long, that only the check can refuse: one bad byte at the very end, or at the start.
bad_end = bytearray(text.encode())
bad_end[-1] = 0xe6  # 'f' with the top bit set
bad_start = "g" + text[1:]
odd = text + "0"

def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

# Room for small objects, not for a result of 96 MiB or more.
limit = address_space() + (48 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

try:
    hex.encode(pickle)
except MemoryError:
    print("encode: MemoryError")
for function in (hex.decode, unhex):
    name = function.__name__
    try:
        function(text)
    except RuntimeError as error:
        print(f"{name}: {error} caused by {type(error.__cause__).__name__}")
    # Text that is not hex text gets its own error, with nothing pending behind it, although
    # there is no memory for a result of its size.
    for argument in (bad_end, bad_start, odd):
        try:
            function(argument)
        except ValueError as error:
            print(f"{name}: {error}", error.__cause__, error.__context__)
print(hex.encode(b"\\x00\\x7f"), hex.decode("00ff"), unhex("00ff"), hex.valid(text))

# Non-ASCII text (made before the limit) is refused without making its UTF-8 form.
try:
    hex.decode(wide)
except ValueError as error:
    print(f"decode: {error}")
print(hex.valid(wide))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit")
def test_running_out_of_memory_raises_and_the_process_goes_on(run_python):
    assert run_python(LIMITED_MEMORY).splitlines() == [
        "encode: MemoryError",
        *(
            line
            for name in ("decode", "unhex")
            for line in (
                f"{name}: Could not allocate bytes object! caused by MemoryError",
                f"{name}: {INVALID} None None",
                f"{name}: {INVALID} None None",
                f"{name}: {ODD} None None",
            )
        ),
        "007f b'\\x00\\xff' b'\\x00\\xff' True",
        "decode: String contains invalid hexadecimal characters",
        "False",
    ]


def test_long_text_with_one_bad_character_at_the_very_end(fake_dill):
    text = "0123456789abcdefABCDEF" * (3 << 20) + "0g"
    assert codec.valid(text) is False
    with pytest.raises(ValueError, match=INVALID):
        codec.decode(text)
    with pytest.raises(ValueError, match=INVALID):
        codec.decode(text.encode())


def test_text_of_zero_bytes(fake_dill):
    for size in (2, 64, 1 << 20):
        for argument in ("\x00" * size, b"\x00" * size, bytearray(size)):
            assert codec.valid(argument) is False
            with pytest.raises(ValueError, match=INVALID):
                codec.decode(argument)


def code_points_of_every_kind():
    """One code point of each general category in each UTF-8 length, beyond ASCII."""
    seen = {}
    planes = [(0x80, 0x800), (0x800, 0x10000), (0x10000, 0x30000), (0xE0000, 0xE0200), (0xF0000, 0xF0100)]
    for start, end in [*planes, (0x10FF00, 0x110000)]:
        for point in range(start, end):
            if 0xD800 <= point < 0xE000:
                continue
            key = (unicodedata.category(chr(point)), len(chr(point).encode()))
            seen.setdefault(key, chr(point))
    return sorted(seen.values())


def test_every_kind_of_non_ascii_code_point_is_refused(fake_dill):
    characters = code_points_of_every_kind()
    assert len(characters) > 60
    for char in characters:
        for text in (char, "00" + char, char + "ff", "0" + char, "ab" * 20 + char + "0"):
            expected = ODD if len(text.encode()) % 2 else INVALID
            assert codec.valid(text) is False
            with pytest.raises(ValueError) as excinfo:
                codec.decode(text)
            assert str(excinfo.value) == expected


class OddStr(str):
    def __len__(self):
        return 3

    def __str__(self):
        return "zz"

    def __iter__(self):
        raise AssertionError("not iterated")


def test_subclasses_are_read_by_their_contents_alone(fake_dill):
    text = OddStr("00ff")
    assert codec.valid(text) is True
    assert codec.decode(text) == b"\x00\xff"
    assert codec.valid(OddStr("abc")) is False


@pytest.mark.parametrize("char", ["é", "€", "\U0001f600"], ids=["latin-1", "bmp", "astral"])
def test_non_ascii_text_is_refused_without_a_utf8_copy_kept_in_it(fake_dill, char):
    # CPython keeps a str's UTF-8 form inside it once made, for as long as the str lives.
    text = "00" * 1000 + char * (1 << 16)
    size = sys.getsizeof(text)
    assert codec.valid(text) is False
    with pytest.raises(ValueError, match=INVALID):
        codec.decode(text)
    with pytest.raises(ValueError, match=ODD):
        codec.decode(text + "0")
    assert sys.getsizeof(text) == size
