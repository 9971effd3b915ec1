"""Differential fuzzer of encode, decode, valid and unhex against the standard library.

With a stand-in dill whose dumps and loads return their argument, encode(b) must equal b.hex(),
and decode(x) and hexpickle.text._unhex.unhex(x) must return bytes.fromhex of the text or raise
the ValueError that the layout predicts (odd length first, then any byte outside
string.hexdigits); valid(x) must say whether the text is non-empty, of even length and all hex
digits. Each input is tried as str, bytes and bytearray, and on every kernel set this CPU runs
(the fuzzing build of the modules lets the set be chosen; any other build runs its best one).

usage: python fuzz/fuzz_hex.py [libFuzzer options] [corpus directories]
"""

import string
import sys

import atheris

from hexpickle._identity_dill import identity_dill

sys.modules["dill"] = identity_dill()

from hexpickle.text import _unhex, hex  # noqa: E402
from hexpickle.text._layout import INVALID_CHARACTERS as INVALID  # noqa: E402 - after the stand-in
from hexpickle.text._layout import ODD_LENGTH as ODD  # noqa: E402
from hexpickle.text._unhex import unhex  # noqa: E402

HEX_DIGITS = frozenset(string.hexdigits.encode())
MODULES = (hex, _unhex)
KERNEL_SETS = _unhex._kernel_sets() if hasattr(_unhex, "_kernel_sets") else [None]


def expected_decode(raw):
    """What decode must give for text whose UTF-8 form (or bytes) is raw."""
    if len(raw) % 2:
        return ValueError(ODD)
    if not HEX_DIGITS.issuperset(raw):
        return ValueError(INVALID)
    return bytes.fromhex(raw.decode("ascii"))


def shown(argument):
    """A failing argument, short enough for a report."""
    return f"{type(argument).__name__} of length {len(argument)}: {argument[:40]!r}..{argument[-40:]!r}"


def check(argument, raw):
    expected = expected_decode(raw)
    for function in (hex.decode, unhex):
        name = function.__name__
        try:
            result = function(argument)
        except ValueError as error:
            assert str(error) == str(expected), f"{name} raised {error!r} for {shown(argument)}"
        else:
            assert result == expected, f"{name} gave a wrong result for {shown(argument)}"
    is_valid = len(raw) > 0 and not isinstance(expected, ValueError)
    assert hex.valid(argument) is is_valid, f"valid is not {is_valid} for {shown(argument)}"


def test_one_input(data):
    for kernels in KERNEL_SETS:
        if kernels is not None:
            for module in MODULES:
                assert module._use_kernels(kernels), kernels
        check_one_input(data)


def check_one_input(data):
    provider = atheris.FuzzedDataProvider(data)
    shape = provider.ConsumeIntInRange(0, 3)
    if shape == 0:
        # Text of valid layout, from a few bytes up to tens of KiB (a short input repeated, so
        # that every vector loop and tail is reached), often with one byte changed anywhere.
        payload = provider.ConsumeBytes(provider.ConsumeIntInRange(0, 300))
        raw = bytearray(payload.hex().encode() * provider.ConsumeIntInRange(1, 128))
        if raw and provider.ConsumeBool():
            raw[provider.ConsumeIntInRange(0, len(raw) - 1)] = provider.ConsumeIntInRange(0, 255)
        if provider.ConsumeBool():
            raw = raw.upper()
        raw = bytes(raw)
    elif shape == 1:
        raw = provider.ConsumeBytes(provider.ConsumeIntInRange(0, 2000))
    else:
        text = provider.ConsumeUnicode(provider.ConsumeIntInRange(0, 300))
        try:
            raw = text.encode()
        except UnicodeEncodeError:  # a lone surrogate has no UTF-8 form: refused as an argument
            for function in (hex.decode, hex.valid, unhex):
                try:
                    function(text)
                except TypeError:
                    continue
                raise AssertionError(f"{function.__name__} accepted {shown(text)}") from None
            return
        check(text, raw)
    check(raw, raw)
    check(bytearray(raw), raw)
    assert hex.encode(raw) == raw.hex(), f"encode gave a wrong result for {shown(raw)}"


if __name__ == "__main__":
    # The harness's own branches (shape of input, outcome predicted) guide the search, and so
    # do the compiled module's when it is built with coverage (make fuzz).
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
