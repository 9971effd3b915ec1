"""hexpickle.text._unhex: decode's hex stage on its own, for the package's Python helpers.

What it accepts, refuses and returns is tested beside decode (the hex_stage fixture of
test_decode); here is what belongs to the module itself.
"""

import platform

import pytest

from hexpickle.text import _unhex
from hexpickle.text._unhex import unhex

MODULE_ATTRIBUTES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]


def test_attributes_are_exactly_its_functions_and_messages():
    assert _unhex.__name__ == "hexpickle.text._unhex"
    assert _unhex.__doc__ is None
    assert list(vars(_unhex)) == [
        *MODULE_ATTRIBUTES,
        "unhex",
        "ODD_LENGTH",
        "INVALID_CHARACTERS",
        "kernel_set",
        "largest_memo_index",
        "weigh",
        "plan",
        "Shape",
        "shape",
    ]


# The sets each machine's build has; make test-wheel checks that a wheel picks what a build made
# here picks.
KERNEL_SETS = {
    "x86_64": {"avx512vbmi", "avx512", "avx2", "sse2", "scalar"},
    "aarch64": {"neon", "scalar"},
}


def test_kernel_set_is_one_of_this_machine():
    assert _unhex.kernel_set() in KERNEL_SETS.get(platform.machine(), {"scalar"})


def test_help_text():
    assert unhex.__doc__ == (
        "unhex(value: str) -> bytes\n\nConvert hexadecimal text into the bytes it stands for\n"
    )


def test_the_argument_by_keyword():
    assert unhex(value="00ff") == b"\x00\xff"


@pytest.mark.parametrize(
    ("args", "kwargs", "invoked"),
    [
        ((), {}, ""),
        (("00", "00"), {}, "'00', '00'"),
        ((None,), {}, "None"),
        ((12,), {}, "12"),
        (("\ud800",), {}, "'\\ud800'"),
        ((memoryview(b"00"),), {}, None),
        ((["00"],), {}, "['00']"),
        (("00",), {"value": "00"}, "'00'; kwargs: value='00'"),
        ((), {"string": "00"}, "kwargs: string='00'"),
    ],
)
def test_arguments_that_match_no_signature(args, kwargs, invoked):
    with pytest.raises(TypeError) as excinfo:
        unhex(*args, **kwargs)
    if invoked is None:
        invoked = ", ".join(map(repr, args))
    assert str(excinfo.value) == (
        "unhex(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. (value: str) -> bytes\n\nInvoked with: {invoked}"
    )


def test_imports_nothing_and_works_without_dill(run_python):
    out = run_python(
        """
        import sys
        sys.modules["dill"] = None
        import hexpickle.text
        before = set(sys.modules)
        from hexpickle.text._unhex import unhex
        print(sorted(set(sys.modules) - before), unhex("00fF"))
        """
    )
    assert out.strip() == "['hexpickle.text._unhex'] b'\\x00\\xff'"


def test_each_call_returns_a_new_bytes_object():
    text = "00ff" * 1000
    first, second = unhex(text), unhex(text)
    assert first == second == b"\x00\xff" * 1000
    assert first is not second


def test_large_text_matches_bytes_fromhex():
    data = bytes(range(256)) * (1 << 14)  # 4 MiB
    text = data.hex()
    assert unhex(text) == data
    assert unhex(text.upper().encode()) == data
