"""Texts that reach the codec machinery through calls of the default set, where the code decided
from a model of the call rather than from the call: that an error handler is a value (it is a
name, looked up in the process's registry, where any code may have registered one, and
namereplace imports unicodedata), and that _codecs.encode builds nothing worth charging (it
builds bytes as long as its string, at each call, and a text may call it again and again on one
long string). Each row is loaded in a child (tests/load_child.py, which registers an error
handler of its own, as an application may), under an audit hook, limits and a snapshot of the
state it could change: by decode, which shows the harm, by restricted.decode, which must refuse
it before the harm, and by describe, which must read it within its limits and change nothing."""

import _codecs
import codecs
import os
import pickle

import oracle
import pytest

from hexpickle._policy import Refused, build
from hexpickle.describe import describe_pickle, reason_text
from hexpickle.restricted import ForbiddenGlobal, decode

pytestmark = pytest.mark.python

_G, _U = oracle.stack_global, oracle.unicode


def _coded(name: str, text: str, encoding: str, errors: str) -> bytes:
    """name(text, encoding, errors): str is given the text's UTF-8 bytes."""
    given = oracle.binbytes(text.encode("utf-8", "surrogatepass")) if name == "str" else _U(text)
    return b"\x80\x04" + _G("builtins", name) + given + _U(encoding) + _U(errors) + b"\x87R."


def _encoded_again_and_again(calls: int, length: int) -> bytes:
    """[_codecs.encode(s, "latin1"), ...] calls times, s one string of length characters,
    memoized once, as pickle writes bytes below protocol 3: each call builds bytes of length,
    and the list keeps them all."""
    call = b"h\x01h\x02h\x03\x86R"
    first = b"c_codecs\nencode\nq\x01X" + length.to_bytes(4, "little") + b"a" * length + b"q\x02"
    first += b"X\x06\x00\x00\x00latin1q\x03\x86R"
    return b"\x80\x02]q\x00(" + first + call * (calls - 1) + b"e."


# name: (allow, text, what decode does that restricted.decode must not, seconds each load may take)
ROWS = {
    **{
        f"{name}-names-an-error-handler-the-process-registered": (
            [],
            _coded(
                name, "\xff" if name == "str" else "\u1234", "ascii" if name == "str" else "latin1", "logged"
            ),
            ("changed", "codec error handler"),
            4,
        )
        for name in ("str", "bytes", "bytearray")
    },
    # 360 kB of text, 1 GB of bytes: the child runs out of its 512 MB.
    "codecs-encode-of-one-long-string-kept-again-and-again": (
        [],
        _encoded_again_and_again(10_000, 100_000),
        ("ended", "memory"),
        4,
    ),
}


@pytest.fixture(scope="module")
def outcomes():
    return oracle.loaded_three_ways(ROWS)


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_what_decode_does_restricted_decode_refuses_before_it_happens(name, outcomes):
    real, restricted_, _ = outcomes[name]
    oracle.refused_before_the_harm(ROWS[name][2], real, restricted_)


@pytest.mark.spawns
@pytest.mark.parametrize("name", ROWS)
def test_describe_reads_each_text_within_its_limits_and_changes_nothing(name, outcomes):
    described = outcomes[name][2]
    assert (described["ended"], described["changed"]) == (None, []), described


@pytest.mark.spawns
def test_namereplace_imports_unicodedata_in_decode_alone():
    # The oracle takes imports for what find_class asks (restricted's allow-list): this one is
    # the call's own.
    data = _coded("bytes", "\u1234", "latin1", "namereplace")
    imported = {
        loader: ["import", "unicodedata"] in oracle.load_in_child(loader, [(data, [])])[0]["events"]
        for loader in ("decode", "restricted", "describe")
    }
    assert imported == {"decode": True, "restricted": False, "describe": False}


@pytest.mark.parametrize(
    ("data", "refused"),
    [
        pytest.param(_coded("bytes", "\u1234", "latin1", "namereplace"), "'namereplace'", id="namereplace"),
        pytest.param(
            _coded("bytearray", "x", "utf-8", "surrogateescape"), "'surrogateescape'", id="unlisted"
        ),
        pytest.param(
            b"\x80\x04" + _G("builtins", "bytes") + _U("x") + _U("utf-8") + b"K\x01\x87R.",
            "1",
            id="not-a-str",
        ),
    ],
)
def test_an_error_handler_outside_the_codecs_modules_own_is_refused_as_a_call(data, refused):
    with pytest.raises(ForbiddenGlobal) as caught:
        decode(data.hex())
    assert caught.value.kind is Refused.CALL
    assert f"is given the error handler {refused}, which the loader does not take" in str(caught.value)
    description = describe_pickle(data)
    assert reason_text(description.stopped_because) == str(caught.value)


@pytest.mark.parametrize("errors", ["strict", "ignore", "replace", "backslashreplace", "xmlcharrefreplace"])
def test_the_codecs_modules_own_error_handlers_still_load(errors):
    data = _coded("bytes", "a\xe9" if errors == "strict" else "a\u1234", "latin1", errors)
    assert decode(data.hex()) == pickle.loads(data)
    assert describe_pickle(data).complete


def test_a_handler_registered_anew_under_a_builtin_name_is_refused():
    # strict is what any decoding error looks up where no handler is named: the registry must
    # still hand out the codecs module's own.
    codecs.register_error("strict", lambda error: ("?", error.end))
    try:
        data = b"\x80\x04" + _G("builtins", "str") + oracle.binbytes(b"\xff") + _U("ascii") + b"\x86R."
        with pytest.raises(ForbiddenGlobal, match="error handler 'strict'"):
            decode(data.hex())
    finally:
        codecs.register_error("strict", codecs.strict_errors)
    with pytest.raises(pickle.UnpicklingError, match="UnicodeDecodeError"):
        decode(data.hex())


def test_each_encoding_call_is_charged_its_string_and_describe_stops_in_restricteds_words():
    # docs/restricted.md: _codecs.encode is charged the length of its string at each call.
    # 100 calls of 1,000 characters, 3.6 kB of text: 95,000 items allowed.
    data = _encoded_again_and_again(100, 1_000)
    with pytest.raises(ForbiddenGlobal) as refused:
        decode(data.hex())
    assert (refused.value.name, refused.value.kind) == ("_codecs.encode", Refused.SIZE)
    description = describe_pickle(data)
    assert reason_text(description.stopped_because) == str(refused.value)
    assert [large.name for large in description.too_large] == ["_codecs.encode"]
    assert len(decode(_encoded_again_and_again(90, 1_000).hex())) == 90


def test_bytes_that_pickle_writes_below_protocol_3_still_load():
    # Each bytes object is encoded once and memoized: charged its own length.
    value = [os.urandom(size) for size in range(0, 3_000, 7)] * 3
    for protocol in (0, 1, 2):
        assert decode(pickle.dumps(value, protocol).hex()) == value


def _outcome(make, *args):
    try:
        return make(*args)
    except Exception as error:
        return type(error), error.args


@pytest.mark.parametrize("text", ["", "abc", "\xff\xe9\x00", "a\u1234b", "\ud800", "\U0001f600"])
def test_encoding_as_the_guard_does_gives_what_codecs_encode_gives(text):
    # The guard makes _codecs.encode(text, "latin1") by str.encode, which looks no codec up by
    # name: the same bytes, or the same error.
    assert _outcome(build, "_codecs.encode", _codecs.encode, text, "latin1") == _outcome(
        _codecs.encode, text, "latin1"
    )


def test_str_takes_bytes_only_to_decode_them():
    # str(b"abc") is the bytes' repr, which warns where Python runs with -b; with an encoding
    # they are decoded.
    call = b"\x80\x04" + _G("builtins", "str") + oracle.binbytes(b"abc")
    assert decode((call + _U("ascii") + b"\x86R.").hex()) == "abc"
    with pytest.raises(ForbiddenGlobal, match="is given bytes without an encoding") as refused:
        decode((call + b"\x85R.").hex())
    assert refused.value.kind is Refused.CALL
