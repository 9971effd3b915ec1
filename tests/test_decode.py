import random
import string
import sys
from unittest import mock

import pytest
from hypothesis import given
from hypothesis import strategies as st
from text_types import as_types

from hexpickle._identity_dill import identity_dill
from hexpickle.text import hex as codec
from hexpickle.text._layout import INVALID_CHARACTERS as INVALID
from hexpickle.text._layout import ODD_LENGTH as ODD
from hexpickle.text._unhex import unhex


@pytest.fixture(params=["decode", "unhex"])
def hex_stage(request, monkeypatch):
    """The hex stage of decoding: decode with a stand-in dill whose loads returns its argument,
    and unhex, which must accept, refuse and convert exactly alike."""
    if request.param == "unhex":
        return unhex
    monkeypatch.setitem(sys.modules, "dill", identity_dill())
    return codec.decode


def test_loads_gets_exactly_the_bytes_of_the_text(fake_dill):
    received = []
    fake_dill.loads = lambda *args, **kwargs: received.append((args, kwargs)) or "result"
    assert codec.decode("00ff7F80") == "result"
    assert codec.decode(value="") == "result"
    assert received == [((b"\x00\xff\x7f\x80",), {}), ((b"",), {})]
    assert all(type(args[0]) is bytes for args, _ in received)


def test_every_length_matches_bytes_fromhex(hex_stage):
    rng = random.Random(2)
    for size in range(300):
        data = rng.randbytes(size)
        for text in (data.hex(), data.hex().upper(), "".join(rng.choice([c.upper(), c]) for c in data.hex())):
            assert hex_stage(text) == data


@pytest.mark.parametrize("argument", as_types("0a1B2c"), ids=lambda a: type(a).__name__)
def test_str_bytes_bytearray_and_subclasses_decode_alike(hex_stage, argument):
    result = hex_stage(argument)
    assert result == b"\x0a\x1b\x2c"
    assert type(result) is bytes


@pytest.mark.parametrize("text", ["0", "abc", "xyz", "g", "0x1", "é0", "\x00", "00 "])
def test_odd_length_is_refused_before_the_characters_are_looked_at(hex_stage, text):
    for argument in as_types(text):
        with pytest.raises(ValueError) as excinfo:
            hex_stage(argument)
        assert str(excinfo.value) == ODD


def test_every_byte_value_in_the_first_and_the_last_pair(hex_stage):
    # A text of even length decodes exactly when all its bytes are in string.hexdigits.
    for value in range(256):
        char = bytes([value])
        for raw in (char + b"a0000", b"0000" + char + b"F", b"00" * 40 + b"0" + char):
            if chr(value) in string.hexdigits:
                assert hex_stage(raw) == bytes.fromhex(raw.decode())
                assert hex_stage(bytearray(raw)) == bytes.fromhex(raw.decode())
            else:
                for argument in (raw, bytearray(raw)):
                    with pytest.raises(ValueError) as excinfo:
                        hex_stage(argument)
                    assert str(excinfo.value) == INVALID


# Texts long enough for the widest kernels (from 1 KiB of text, 128 bytes a step), with their
# tails: the last step's vectors and the tail after them are where a kernel can miss a byte.
LONG_SIZES = [1024, 1026, 1152, 1278, 4096 + 126]
# Bytes beside each range of digits, and digits with the top bit set (which a lookup that reads
# seven bits of a byte takes for the digit).
NEAR_DIGITS = b"\x00/:@G`g\x7f\x80\xb0\xb9\xc1\xc6\xe1\xe6\xff"


@pytest.mark.parametrize("size", LONG_SIZES)
def test_bad_bytes_anywhere_in_long_texts(hex_stage, size):
    text = bytearray(random.Random(size).randbytes(size // 2).hex().encode())
    assert hex_stage(bytes(text)) == bytes.fromhex(text.decode())
    every_value = [(value, position) for value in range(256) for position in (0, size // 2, size - 1)]
    near_the_ends = [*range(128), *range(size - 260, size)]
    for value, position in every_value + [(v, p) for v in NEAR_DIGITS for p in near_the_ends]:
        original, text[position] = text[position], value
        if chr(value) in string.hexdigits:
            assert hex_stage(text) == bytes.fromhex(text.decode())
        else:
            with pytest.raises(ValueError) as excinfo:
                hex_stage(text)
            assert str(excinfo.value) == INVALID, (value, position)
        text[position] = original


@pytest.mark.parametrize(
    "text",
    ["0x00", " 00 ", "+1", "-1", "aa:b", "0g", "G0", "\n0", "00\x00\x00", "é", "٠١", "ＡＢ", "\u20ac0"],
)
def test_anything_but_hex_digits_is_refused(hex_stage, text):
    assert len(text.encode()) % 2 == 0
    with pytest.raises(ValueError) as excinfo:
        hex_stage(text)
    assert str(excinfo.value) == INVALID


def test_length_counts_utf8_bytes(hex_stage):
    with pytest.raises(ValueError, match=INVALID):
        hex_stage("é")  # two bytes
    with pytest.raises(ValueError, match=ODD):
        hex_stage("é0")  # three bytes


def test_malformed_text_is_refused_without_importing_dill(no_dill):
    for text, message in [("abc", ODD), ("zz", INVALID)]:
        with pytest.raises(ValueError, match=message):
            codec.decode(text)
    for text in ["", "00"]:
        with pytest.raises(ModuleNotFoundError):
            codec.decode(text)


def test_errors_of_loads_pass_through_unchanged(fake_dill):
    error = KeyError("inside loads")

    def loads(data):
        raise error

    fake_dill.loads = loads
    with pytest.raises(KeyError) as excinfo:
        codec.decode("00")
    assert excinfo.value is error


def test_missing_loads_raises_attribute_error(fake_dill):
    del fake_dill.loads
    with pytest.raises(AttributeError, match="loads"):
        codec.decode("00")


def test_pickle_errors_catch_the_decoder_errors(fake_dill):
    for text in ["abc", "zz"]:
        with pytest.raises(codec.PickleErrors):
            codec.decode(text)


HEX_HEAVY_TEXT = st.text(
    alphabet=st.sampled_from(string.hexdigits) | st.characters(codec="utf-8"), max_size=300
)


@given(text=HEX_HEAVY_TEXT | st.binary(max_size=300).map(bytes.hex))
def test_decode_and_valid_agree_with_the_standard_library(text):
    raw = text.encode()
    if len(raw) % 2:
        expected = ODD
    elif not set(raw) <= set(string.hexdigits.encode()):
        expected = INVALID
    else:
        expected = bytes.fromhex(text)
    # Hypothesis runs many examples per test call, so the stand-in is set here, not by a fixture.
    with mock.patch.dict(sys.modules, {"dill": identity_dill()}):
        for argument in (text, raw, bytearray(raw)):
            assert codec.valid(argument) is (isinstance(expected, bytes) and len(raw) > 0)
            for function in (codec.decode, unhex):
                try:
                    assert function(argument) == expected
                except ValueError as error:
                    assert str(error) == expected
