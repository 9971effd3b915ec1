"""hexpickle.restricted: decode that loads only what is allowed, and hexpickle check beside it."""

import collections
import copyreg
import dataclasses
import datetime
import decimal
import enum
import fractions
import functools
import ipaddress
import json
import logging
import os
import pathlib
import pickle
import struct
import subprocess
import sys
import threading
import types
import typing
import uuid
import zoneinfo

import dill
import oracle
import pytest

import __main__
from hexpickle import restricted
from hexpickle.describe import describe
from hexpickle.restricted import SAFE_GLOBALS, ForbiddenGlobal, _name_of, decode
from hexpickle.text import hex as codec
from hexpickle.text._layout import INVALID_CHARACTERS, ODD_LENGTH

pytestmark = pytest.mark.python

SAFE_VALUES = {
    "plain": [1, -2.5, "text", b"bytes", None, True, (1, 2), {"a": [1]}],
    "set": {1, 2},
    "frozenset": frozenset({3}),
    "complex": complex(1, 2),
    "bytearray": bytearray(b"ab"),
    "slice": slice(1, 9, 2),
    "bytes": b"\x00\xff",
    "empty-bytes": b"",
    "range": range(-1, 10, 3),
    "singletons": [..., NotImplemented, type(None)],
    "date": datetime.date(2026, 12, 12),
    "time": datetime.time(15, 50, 1, 2),
    "datetime": datetime.datetime(2026, 12, 12, 15, 50, tzinfo=datetime.UTC),
    "timedelta": datetime.timedelta(days=1, seconds=2),
    "timezone": datetime.timezone(datetime.timedelta(hours=-3), "X"),
    "decimal": decimal.Decimal("-1.25E+7"),
    "fraction": fractions.Fraction(3, 7),
    "ordered-dict": collections.OrderedDict(a=1, b=2),
    "deque": collections.deque([1, 2], maxlen=5),
    "counter": collections.Counter("aab"),
    "defaultdict": collections.defaultdict(list, {"a": [1]}),
    "uuid": uuid.UUID("12345678-1234-5678-1234-567812345678"),
    "uuid1": uuid.uuid1(),
    "dict-keys": {"a": 1}.keys(),
    "dict-items": {"a": [1]}.items(),
}


@pytest.mark.parametrize("protocol", [dill.DEFAULT_PROTOCOL, 2, 0])
@pytest.mark.parametrize("name", SAFE_VALUES)
def test_every_safe_value_round_trips_exactly(name, protocol):
    value = SAFE_VALUES[name]
    result = decode(dill.dumps(value, protocol=protocol).hex())
    assert result == value
    assert type(result) is type(value)
    if isinstance(value, collections.defaultdict | collections.deque):
        assert (getattr(result, "default_factory", None), getattr(result, "maxlen", None)) == (
            getattr(value, "default_factory", None),
            getattr(value, "maxlen", None),
        )


class RunsCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def system(command):
    return oracle.call_system(command)


TOUCH = "touch restricted-ran"
LOAD_TYPE = ("dill._dill", "_load_type")

# Texts that must be refused before anything runs: the pickle, and the name refused.
HOSTILE = {
    "global": (
        oracle.text_global("posix", "system") + f"(S'{TOUCH}'\ntR.".encode(),
        "posix.system",
        "posix.system is not an allowed global",
    ),
    "stack-global": (
        b"\x80\x04" + system(TOUCH) + b"N.",
        "posix.system",
        "posix.system is not an allowed global",
    ),
    "reduce": (
        pickle.dumps(RunsCommand(TOUCH)),
        f"{os.system.__module__}.system",
        f"{os.system.__module__}.system is not an allowed global",
    ),
    "python2-eval": (
        b"\x80\x02"
        + oracle.text_global("__builtin__", "eval")
        + f'(S\'open("{TOUCH[6:]}", "w")\'\ntR.'.encode(),
        "builtins.eval",
        "builtins.eval is not an allowed global",
    ),
    # Extension codes are refused outright: nothing depends on copyreg's registry or its cache.
    "extension-code": (
        b"\x80\x02\x83\x03\x7e" + oracle.unicode(TOUCH) + b"\x85R.",
        "extension code",
        "the pickle uses an extension code (copyreg's registry)",
    ),
    "nested-loads": (
        oracle.nested(("pickle", "loads"), b"\x80\x04" + system(TOUCH) + b"N."),
        "pickle.loads",
        "pickle.loads is not an allowed global",
    ),
    "getattr-import": (
        oracle.HAND_MADE["nested-getattr-import"],
        "builtins.__import__",
        "builtins.__import__ is not an allowed global",
    ),
    "lambda": (
        dill.dumps(eval(f"lambda: __import__('os').system({TOUCH!r})", {})),
        "dill._dill._create_function",
        "dill._dill._create_function is not an allowed global",
    ),
    "code-type": (
        dill.dumps(types.CodeType),
        "dill._dill._load_type('CodeType')",
        "dill._dill._load_type('CodeType') is not an allowed global",
    ),
    "function-type": (
        b"\x80\x04" + oracle.stack_global(*LOAD_TYPE) + oracle.unicode("FunctionType") + b"\x85R.",
        "dill._dill._load_type('FunctionType')",
        "dill._dill._load_type('FunctionType') is not an allowed global",
    ),
    "eval-repr": (
        b"\x80\x04"
        + oracle.stack_global("dill._dill", "_eval_repr")
        + oracle.unicode(f"__import__('os').system('{TOUCH}')")
        + b"\x85R.",
        "dill._dill._eval_repr(\"__import__('os').system('touch restricte\"...)",  # cut short
        "dill._dill._eval_repr(\"__import__('os').system('touch restricte\"...) is not an allowed global",
    ),
    # A range's text with more after it: _eval_repr would evaluate it all.
    "eval-repr-after-a-range": (
        b"\x80\x04"
        + oracle.stack_global("dill._dill", "_eval_repr")
        + oracle.unicode(f"range(0, 1) and __import__('os').system('{TOUCH}')")
        + b"\x85R.",
        "dill._dill._eval_repr(\"range(0, 1) and __import__('os').system(\"...)",
        "dill._dill._eval_repr(\"range(0, 1) and __import__('os').system(\"...) is not an allowed global",
    ),
    # dill's _getattr evaluates what the repr names: admitted only as dill writes dict views.
    "getattr-eval": (
        b"\x80\x04"
        + oracle.stack_global("dill._dill", "_getattr")
        + oracle.stack_global(*LOAD_TYPE)
        + oracle.unicode("dict")
        + b"\x85R"
        + oracle.unicode("keys")
        + oracle.unicode(f"<method 'keys' of '__import__(\"os\").system(\"{TOUCH}\")' objects>")
        + b"\x87R.",
        "dill._dill._getattr(..., 'keys', '<method \\'keys\\' of \\'__import__(\"os\").syst'...)",
        "dill._dill._getattr(..., 'keys', '<method \\'keys\\' of \\'__import__(\"os\").syst'...) is not an "
        "allowed global",
    ),
    "codec": (
        b"\x80\x02"
        + oracle.text_global("_codecs", "encode")
        + b"X\x01\x00\x00\x00xX\x04\x00\x00\x00zlib\x86R.",
        "_codecs.encode('x', 'zlib')",
        "_codecs.encode('x', 'zlib') is not an allowed global",
    ),
    "environ": (oracle.HAND_MADE["environ"], "os.environ", "os.environ is not an allowed global"),
    "main": (
        oracle.HAND_MADE["dill-main"],
        "__main__.__dict__",
        "__main__.__dict__ is not an allowed global",
    ),
    "frame-straddle": (
        oracle.frame_straddle(system(TOUCH)),
        "posix.system",
        "posix.system is not an allowed global",
    ),
    "copyreg-rebuilds": (
        oracle.text_global("copyreg", "_reconstructor")
        + b"("
        + oracle.text_global("subprocess", "Popen")
        + oracle.text_global("__builtin__", "object")
        + b"NtR.",
        "subprocess.Popen",
        "subprocess.Popen is not an allowed global",
    ),
    # BUILD that sets attributes of what find_class gave: a class, a function.
    "build-class": (
        b"\x80\x04"
        + oracle.stack_global("collections", "Counter")
        + b"N}"
        + oracle.unicode("__init__")
        + oracle.stack_global("builtins", "object")
        + b"s\x86b0N.",
        "collections.Counter",
        "the pickle sets the state of collections.Counter, which this load did not",
    ),
    "build-function": (
        b"\x80\x04"
        + oracle.stack_global("copyreg", "_reconstructor")
        + b"N}"
        + oracle.unicode("__defaults__")
        + b"K\x01\x85s\x86b0N.",
        "copyreg._reconstructor",
        "the pickle sets the state of copyreg._reconstructor, which this load did not",
    ),
    # ... and so make dill's load give the object a class of __main__'s.
    "class-renamed-to-main": (
        b"\x80\x04"
        + oracle.stack_global("collections", "Counter")
        + b"\x94N("
        + oracle.unicode("__module__")
        + oracle.unicode("__main__")
        + oracle.unicode("__name__")
        + oracle.unicode("Dangerous")
        + b"d\x86b0h\x00)R.",
        "collections.Counter",
        "the pickle sets the state of collections.Counter, which this load did not",
    ),
    "defaultdict-factory": (
        b"\x80\x04"
        + oracle.stack_global("collections", "defaultdict")
        + oracle.stack_global("posix", "system")
        + b"\x85R.",
        "posix.system",
        "posix.system is not an allowed global",
    ),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_texts_are_refused_with_nothing_run(name, extensions, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data, refused, message = HOSTILE[name]
    environ, main = dict(os.environ), dict(vars(__main__))
    counter, reconstructor = dict(vars(collections.Counter)), copyreg._reconstructor.__defaults__
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex())
    assert str(excinfo.value).startswith(message)
    if not name.startswith(("build-", "class-")):  # those are refused before anything is set
        assert excinfo.value.name == refused
    assert not (tmp_path / "restricted-ran").exists()
    assert (dict(os.environ), dict(vars(__main__))) == (environ, main)
    assert (dict(vars(collections.Counter)), copyreg._reconstructor.__defaults__) == (counter, reconstructor)
    # hexpickle check says so too, from what describe reads.
    assert refused in describe(data.hex()).unsafe


def test_nothing_forbidden_is_imported_and_nothing_is_evaluated(run_python):
    forbidden = (b"\x80\x04" + oracle.stack_global("colorsys", "rgb_to_hsv") + b".").hex()
    ranges = dill.dumps([range(3), ..., NotImplemented]).hex()
    out = run_python(
        f"""
        import sys
        from hexpickle.restricted import decode, ForbiddenGlobal
        try:
            decode({forbidden!r})
        except ForbiddenGlobal as error:
            print(error.name, "colorsys" in sys.modules)
        events = []
        sys.addaudithook(lambda event, args: events.append(event) if event in ("compile", "exec") else None)
        print(decode({ranges!r}), events)
        """
    )
    assert out == "colorsys.rgb_to_hsv False\n[range(0, 3), Ellipsis, NotImplemented] []\n"


def test_dills_rules_for_main_hold_once_trusted(run_python):
    # With dill's builders allowed (trusting the text), an object of a class of __main__ gets
    # __main__'s class back if that class is allowed too, and __main__'s namespace is the
    # program's own, as in decode.
    out = run_python(
        """
        import dill, __main__
        from hexpickle.describe import describe
        from hexpickle.restricted import decode
        from hexpickle.text import hex

        class Thing:
            pass

        text = dill.dumps(Thing()).hex()
        trust = describe(text).globals
        print(type(decode(text, allow=trust)) is Thing, end=" ")
        print(type(decode(text, allow=[*trust, "__main__.Thing"])) is Thing)
        print(type(hex.decode(text)) is Thing)
        main = (b"\\x80\\x04c__builtin__\\n__main__\\n\\x8c\\x01XK\\x01s0N.").hex()
        decode(main, allow=["__main__.__dict__"])
        print(__main__.X)
        """
    )
    assert out == "False True\nTrue\n1\n"


def test_an_extension_code_is_refused_whatever_the_registry_and_its_cache_hold(
    extensions, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    assert pickle.loads(b"\x80\x02\x83\x03\x7e.") is os.system  # now in copyreg's cache
    cache, registry = dict(copyreg._extension_cache), dict(copyreg._inverted_registry)
    text = b"\x80\x02\x83\x01\x7e(K\x01K\x01K\x01tR.".hex()  # colorsys.rgb_to_hsv(1, 1, 1)
    for allow in ([], ["colorsys.rgb_to_hsv"]):
        with pytest.raises(ForbiddenGlobal) as excinfo:
            decode(text, allow=allow)
        assert excinfo.value.name == "extension code"
    assert (dict(copyreg._extension_cache), dict(copyreg._inverted_registry)) == (cache, registry)


def test_a_persistent_id_is_refused_as_decode_refuses_it():
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        decode(b"Pkey\n.".hex())
    assert type(excinfo.value) is pickle.UnpicklingError
    assert "persistent_load" in str(excinfo.value)


@dataclasses.dataclass
class Job:
    name: str
    retries: int = 3


@pytest.mark.parametrize(
    "allow",
    [
        [f"{__name__}.Job"],
        [Job],
        {Job, "collections.OrderedDict"},
        (item for item in [Job]),
    ],
    ids=["by-name", "by-class", "a-set", "a-generator"],
)
def test_a_users_class_is_refused_until_allowed(allow):
    text = dill.dumps(Job("backup")).hex()
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(text)
    assert excinfo.value.name == f"{__name__}.Job"
    assert decode(text, allow=allow) == Job("backup")


def test_an_allowed_class_may_not_be_changed():
    text = (
        b"\x80\x04" + oracle.stack_global(__name__, "Job") + b"N}" + oracle.unicode("retries") + b"Kcs\x86b."
    ).hex()
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(text, allow=[Job])
    assert excinfo.value.name == f"{__name__}.Job"
    assert Job("x").retries == 3


def test_a_decoding_within_a_decoding_does_not_get_what_the_outer_one_admitted(extensions):
    inner = b"\x80\x02\x83\x01\x7e."  # extension code 0x7e01: colorsys.rgb_to_hsv
    outer = (
        b"\x80\x02\x83\x01\x7e0"
        + oracle.stack_global(__name__, "Envelope")
        + b")\x81}("
        + oracle.unicode("payload")
        + oracle.unicode(inner.hex()[::-1])
        + b"ub."
    )
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(outer.hex(), allow=["colorsys.rgb_to_hsv", f"{__name__}.Envelope"])
    assert excinfo.value.name == "extension code"


def test_what_a_decoding_within_admitted_is_not_for_the_outer_one(extensions):
    inner = b"\x80\x02\x83\x01\x7e."
    outer = (
        b"\x80\x02"
        + oracle.stack_global(__name__, "Envelope")
        + b")\x81}("
        + oracle.unicode("payload")
        + oracle.unicode(inner.hex()[::-1])
        + oracle.unicode("allow")
        + b"]"
        + oracle.unicode("colorsys.rgb_to_hsv")
        + b"aub0\x83\x01\x7e."  # the code again, in the outer pickle
    )
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(outer.hex(), allow=[f"{__name__}.Envelope"])
    assert excinfo.value.name == "extension code"


class Envelope:
    """Holds a payload that it decodes as it loads, with the default set or the one it names."""

    def __setstate__(self, state):
        # The payload is written backwards, so that it is no pickle until this code turns it.
        self.inner = decode(state["payload"][::-1], allow=state.get("allow", ()))


@pytest.mark.parametrize(
    ("data", "error"),
    [
        (
            b"\x80\x04" + oracle.stack_global("fractions", "Fraction") + b"K\x01K\x00\x86R.",
            "ZeroDivisionError: Fraction(1, 0)",
        ),
        (
            b"\x80\x04"
            + oracle.stack_global("builtins", "str")
            + b"C\x01\xff"
            + oracle.unicode("ascii")
            + b"\x86R.",
            "UnicodeDecodeError: 'ascii' codec can't decode byte 0xff in position 0: "
            "ordinal not in range(128)",
        ),
    ],
    ids=["arithmetic", "decoding"],
)
def test_errors_of_the_values_making_are_unpickling_errors(data, error):
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        decode(data.hex())
    assert str(excinfo.value) == error
    assert isinstance(excinfo.value, codec.PickleErrors)


def test_allowing_a_guarded_helper_by_name_trusts_it_whole():
    assert decode(dill.dumps(types.CodeType).hex(), allow=["dill._dill._load_type"]) is types.CodeType


@pytest.mark.parametrize("allow", [[42], "collections.OrderedDict"], ids=["a-number", "one-str"])
def test_allow_takes_names_and_objects_only(allow):
    with pytest.raises(TypeError):
        decode(codec.encode(1), allow=allow)


def test_forbidden_global_is_an_unpickling_error_among_pickle_errors():
    assert issubclass(ForbiddenGlobal, pickle.UnpicklingError)
    with pytest.raises(codec.PickleErrors):
        decode(HOSTILE["stack-global"][0].hex())


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        ("abc", ValueError, ODD_LENGTH),
        ("zz1", ValueError, ODD_LENGTH),  # the length comes first
        ("0g", ValueError, INVALID_CHARACTERS),
        ("é1", ValueError, ODD_LENGTH),
        ("éé", ValueError, INVALID_CHARACTERS),
        ("80", pickle.UnpicklingError, None),
        ("", EOFError, None),
    ],
)
def test_text_that_decode_refuses_is_refused_alike(text, error, message):
    for function in (codec.decode, decode):
        with pytest.raises(
            error if function is codec.decode else (ValueError, pickle.UnpicklingError)
        ) as excinfo:
            function(text)
        # restricted raises nothing but the hex stage's ValueError and UnpicklingError.
        assert type(excinfo.value) is (
            error if function is codec.decode or error is ValueError else pickle.UnpicklingError
        )
        if message:
            assert str(excinfo.value) == message


@pytest.mark.parametrize("argument", [None, 12, memoryview(b"00")])
def test_what_decode_refuses_as_an_argument_is_a_type_error(argument):
    with pytest.raises(TypeError):
        decode(argument)


def test_without_dill_layout_errors_come_first_then_the_import_error(no_dill):
    with pytest.raises(ValueError):
        decode("zz")
    with pytest.raises(ModuleNotFoundError):
        decode(codec.encode if False else "4e2e")


def test_the_same_objects_as_decode_when_all_is_allowed():
    # Everything the corpus of dill's pickles asks for, allowed: restricted.decode must load what
    # decode loads, with dill's rules as dill has them.
    for name, data in oracle.corpus().items():
        if not name.startswith("dill-") or "lambda" in name or "closure" in name or "local-class" in name:
            continue
        if "partial" in name:  # BUILD on a functools.partial: its __new__ is not one the rules know
            continue
        allow = [global_ for global_ in describe(data.hex()).globals]
        loaded, decoded = decode(data.hex(), allow=allow), codec.decode(data.hex())
        if " at 0x" in repr(decoded):  # a lock, a function: the same kind of object
            assert type(loaded) is type(decoded), name
        else:
            assert repr(loaded) == repr(decoded), name


def test_safe_globals_are_names_a_pickle_can_ask_for():
    assert all(name.count(".") >= 1 for name in SAFE_GLOBALS)
    assert "builtins.getattr" not in SAFE_GLOBALS
    assert not {name for name in SAFE_GLOBALS if name.startswith(("os.", "posix.", "sys.", "subprocess."))}


@pytest.mark.parametrize("name", [*HOSTILE, "safe-values", "job-allowed"])
def test_check_agrees_with_decode(name, extensions, tmp_path):
    if name == "safe-values":
        data, allow, refused = dill.dumps(list(SAFE_VALUES.values())), [], None
    elif name == "job-allowed":
        data, allow, refused = dill.dumps(Job("x")), [f"{__name__}.Job"], None
    else:
        (data, refused, _), allow = HOSTILE[name], []
    options = [argument for name_ in allow for argument in ("--allow", name_)]
    code = (
        "import sys, copyreg, oracle; [copyreg.add_extension(*e) for e in oracle.EXTENSIONS]; "
        "from hexpickle.cli import main; sys.exit(main(sys.argv[1:]))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, "check", *options, data.hex()],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={
            **os.environ,
            # check imports an allowed class whose __new__ it must look at, as decode would.
            "PYTHONPATH": os.pathsep.join(
                [os.path.dirname(oracle.__file__), os.path.dirname(os.path.dirname(__file__))]
            ),
        },
        timeout=120,
    )
    if refused is None:
        assert (result.stdout, result.returncode) == ("text 1: ok\n", 0), result.stderr
    else:
        assert result.returncode == 1, result.stderr
        assert result.stdout.startswith("text 1: not safe: ")
        assert refused in result.stdout


class Role(enum.Enum):
    USER = "user"
    ADMIN = "admin"


def _nested_slices(depth):
    """slice(slice(...slice(None)...)), depth deep, each level a call."""
    levels = (b"h\x00j" + struct.pack("<I", level) + b"\x85R\x940" for level in range(1, depth + 1))
    start = b"\x80\x04" + oracle.stack_global("builtins", "slice") + b"\x940N\x940"
    return start + b"".join(levels) + b"j" + struct.pack("<I", depth + 1) + b"."


_G, _U = oracle.stack_global, oracle.unicode
_REGISTRY: dict[str, int] = {}


def registry():
    """An allowed function that hands back a dict that exists before any load."""
    return _REGISTRY


# Texts that would change what exists, or take the process's time, memory or stack: refused
# before anything is imported or changed, with what restricted.decode is given to allow.
REFUSED_BEFORE = {
    "fraction-eq": (
        [],
        b"\x80\x04"
        + _G("fractions", "Fraction")
        + b"N}"
        + _U("__eq__")
        + _G("builtins", "bool")
        + b"s\x86b0N.",
        "the pickle sets the state of fractions.Fraction",
    ),
    "newobj-dict": (
        [],
        b"\x80\x04" + _G("copyreg", "__newobj__") + b"}" + _U("x") + b"K\x01sb0N.",
        "the pickle sets the state of copyreg.__newobj__",
    ),
    "enum-renamed": (
        [Role],
        b"\x80\x04"
        + _G(__name__, "Role")
        + _U("user")
        + b"\x85RN}"
        + _U("_name_")
        + _U("ADMIN")
        + b"s\x86b.",
        f"the pickle sets the state of an object of {__name__}.Role",
    ),
    "logger-disabled": (
        ["logging.getLogger"],
        b"\x80\x04"
        + _G("logging", "getLogger")
        + _U("hexpickle-test")
        + b"\x85R}"
        + _U("disabled")
        + b"\x88sb.",
        "the pickle sets the state of an object of logging.getLogger",
    ),
    "deque-forever": (
        [],
        b"\x80\x04"
        + _G("collections", "deque")
        + _G("builtins", "range")
        + b"\x8a\x08"
        + (1 << 62).to_bytes(8, "little")
        + b"\x85RK\x00\x86R.",
        "the pickle asks for too much: collections.deque",
    ),
    "bytearray-huge": (
        [],
        b"\x80\x04" + _G("builtins", "bytearray") + b"\x8a\x08" + (1 << 50).to_bytes(8, "little") + b"\x85R.",
        "the pickle asks for too much: builtins.bytearray",
    ),
    "fraction-exponent": (
        [],
        b"\x80\x04" + _G("fractions", "Fraction") + _U("1e999999999") + b"\x85R.",
        "the pickle asks for too much: fractions.Fraction",
    ),
    "slices-deep": (
        [],
        _nested_slices(100_000),
        "the pickle asks for too much: values nested deeper than 1000",
    ),
    "fraction-exponent-within-the-items": (
        [],
        b"\x80\x04" + _G("fractions", "Fraction") + _U("1e20000") + b"\x85R.",
        "the pickle asks for too much: fractions.Fraction",
    ),
    "item-of-what-a-function-returned": (
        [registry],
        b"\x80\x04" + _G(__name__, "registry") + b")R" + _U("x") + b"K\x01s.",
        "the pickle sets an item of",
    ),
    # A helper that sets attributes is no default-set global; allowing it trusts it whole.
    "attribute-of-a-global": (
        [],
        b"\x80\x04"
        + _G("dill._dill", "_setattr")
        + _G("fractions", "Fraction")
        + _U("__eq__")
        + _G("builtins", "bool")
        + b"\x87R0N.",
        "dill._dill._setattr is not an allowed global",
    ),
    "list-of-what-newobj-made": (
        [],
        b"\x80\x04"
        + _G("builtins", "list")
        + _G("copyreg", "__newobj__")
        + _G("builtins", "range")
        + b"\x8a\x08"
        + (1 << 62).to_bytes(8, "little")
        + b"\x86R\x85R.",
        "the pickle asks for too much: builtins.list",
    ),
    # The same sizes, reached through a class's __new__ or copyreg's helpers, whose value the
    # reading cannot see: Fraction(str.__new__(str, "1e100000")), bytearray.__init__ of a fresh
    # bytearray with 2**24, bytes.__new__(bytes, 2**24), set.__init__ over a range.
    "fraction-of-a-newobj-str": (
        [],
        b"\x80\x04"
        + _G("fractions", "Fraction")
        + _G("builtins", "str")
        + _U("1e100000")
        + b"\x85\x81\x85R.",
        "the pickle asks for too much",
    ),
    "bytearray-by-reconstructor": (
        [],
        b"\x80\x04"
        + _G("copyreg", "_reconstructor")
        + _G("builtins", "bytearray")
        + _G("builtins", "bytearray")
        + b"J\x00\x00\x00\x01\x87R.",
        "the pickle asks for too much",
    ),
    "bytes-by-newobj": (
        [],
        b"\x80\x04" + _G("copyreg", "__newobj__") + _G("builtins", "bytes") + b"J\x00\x00\x00\x01\x86R.",
        "the pickle asks for too much",
    ),
    "set-by-reconstructor": (
        [],
        b"\x80\x04"
        + _G("copyreg", "_reconstructor")
        + _G("builtins", "set")
        + _G("builtins", "set")
        + _G("builtins", "range")
        + b"J\x00\x00\x10\x00\x85R\x87R.",
        # (a set is not made of a range at all: its ints may share one hash)
        "builtins.set is given range to make it of",
    ),
    # A list that a call built, then filled by APPEND with a tuple 1,001 deep: the frozenset
    # built of it nests as deep.
    "frozenset-of-a-list-filled-deep": (
        [],
        b"\x80\x04"
        + _G("builtins", "frozenset")
        + _G("builtins", "list")
        + b")R)"
        + b"\x85" * 1001
        + b"a\x85R.",
        "the pickle asks for too much: values nested deeper than 1000",
    ),
    # str() of a list that holds one list of 65,536 items fifty times: 3.3 million items
    # written out, from 200 bytes (a few more references would ask for gigabytes).
    "str-of-repeated-list": (
        [],
        b"\x80\x04"
        + _G("builtins", "str")
        + _G("builtins", "list")
        + _G("builtins", "range")
        + b"J\x00\x00\x01\x00\x85R\x85R\x940]("
        + b"h\x00" * 50
        + b"e\x85R.",
        "the pickle asks for too much",
    ),
}


@pytest.mark.parametrize("name", REFUSED_BEFORE)
def test_what_would_change_what_exists_or_exhaust_the_process_is_refused_first(name):
    allow, data, message = REFUSED_BEFORE[name]
    logger = logging.getLogger("hexpickle-test")
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex(), allow=allow)
    assert str(excinfo.value).startswith(message)
    assert fractions.Fraction(1, 2) != fractions.Fraction(1, 3)
    assert "x" not in vars(copyreg.__newobj__)
    assert (Role.USER.name, logger.disabled, _REGISTRY) == ("USER", False, {})
    # check gives the same answer: it is restricted.decode's own.
    assert str(restricted.check(data, allow).refusal) == str(excinfo.value)


class _Once(type):
    """A metaclass whose classes make one object and hand it back on every later call."""

    def __call__(cls, *args, **kwargs):
        if "instance" not in vars(cls):
            cls.instance = super().__call__(*args, **kwargs)
        return cls.instance


class Settings(metaclass=_Once):
    def __init__(self):
        self.debug = False


def test_a_text_whose_memo_outgrows_it_is_refused_before_the_unpickler_grows_it(run_python):
    # Eleven bytes whose memo would take 1.25 GiB: LONG_BINPUT at index 0x05000000.
    text = (b"\x80\x04Nr\x00\x00\x00\x050N.").hex()
    check = subprocess.run(
        [sys.executable, "-m", "hexpickle", "check", text],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert check.returncode == 1
    assert check.stdout.startswith(
        "text 1: not safe: the pickle asks for too much: memo: a PUT at index 83886080"
    )
    # In a process that could not hold such a memo: refused, not out of memory.
    out = run_python(
        f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        from hexpickle.restricted import ForbiddenGlobal, decode
        try:
            decode({text!r})
        except ForbiddenGlobal as error:
            print(error)
        """
    )
    assert out.startswith("the pickle asks for too much: memo: a PUT at index 83886080"), out


def test_what_the_rules_admit_loads_and_its_own_objects_may_be_built():
    assert decode(_nested_slices(50).hex()) is not None
    assert decode(dill.dumps(Job("x")).hex(), allow=[Job]) == Job("x")
    assert decode(codec.encode(collections.deque(range(5), 3))) == collections.deque([2, 3, 4], 3)


@pytest.mark.parametrize(
    ("data", "error"),
    [
        (b"\x80\x04" + _G("builtins", "int") + b"]\x85R.", "TypeError: int() argument must be"),
        (b"\x80\x04" + _G("builtins", "int") + _U("x") + b"\x85R.", "ValueError: invalid literal for int()"),
        (b"", "EOFError: Ran out of input"),
        (b"\x80\x04" + _G("builtins", "bytes") + b"J\xff\xff\xff\xff\x85R.", "ValueError: negative count"),
        # (A UUID whose "int" BUILD sets to text is refused before the load: see
        # test_review_at_the_call.py.)
        (b"\x80\x04" + _G("uuid", "UUID") + _U("xyz") + b"\x85R.", "ValueError: badly formed hexadecimal"),
    ],
    ids=["type", "value", "eof", "negative-size", "uuid-hex"],
)
def test_every_failure_of_building_is_an_unpickling_error(data, error):
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        decode(data.hex() or "")
    assert type(excinfo.value) is pickle.UnpicklingError
    assert str(excinfo.value).startswith(error)


def test_a_million_nested_slices_are_refused_in_a_process_that_lives_on(run_python, tmp_path):
    # Built, such a value crashes the interpreter when it is freed: the child must come back.
    (tmp_path / "text").write_text(_nested_slices(1_000_000).hex())
    out = run_python(
        f"""
        from hexpickle.restricted import decode, ForbiddenGlobal
        try:
            decode(open({str(tmp_path / "text")!r}).read())
        except ForbiddenGlobal as error:
            print(error)
        """
    )
    assert out == "the pickle asks for too much: values nested deeper than 1000\n"


def test_decodings_in_threads_run_side_by_side():
    text = codec.encode({"when": datetime.datetime(2026, 12, 24), "tags": {1, 2}})
    results = []
    threads = [threading.Thread(target=lambda: results.append(decode(text))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [codec.decode(text)] * 4


def _zoned_text():
    return codec.encode(datetime.datetime(2026, 12, 24, 18, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")))


@pytest.mark.parametrize("allow", [[zoneinfo.ZoneInfo], ["zoneinfo.ZoneInfo"]])
def test_a_time_zone_loads_with_its_class_allowed_and_without_getattr(allow):
    assert decode(_zoned_text(), allow=allow) == codec.decode(_zoned_text())
    names = [_name_of(item) for item in allow]
    assert restricted.check(bytes.fromhex(_zoned_text()), names) == restricted.Outcome()


@pytest.mark.parametrize(
    ("allow", "data", "refused"),
    [
        ([], None, "zoneinfo.ZoneInfo"),
        (
            ["zoneinfo.ZoneInfo"],
            _G("builtins", "getattr") + _G("zoneinfo", "ZoneInfo") + _U("__init_subclass__"),
            "zoneinfo.ZoneInfo.__init_subclass__",
        ),
        (["zoneinfo.ZoneInfo"], _G("builtins", "getattr") + b"]" + _U("append"), "list.append"),
        (
            ["pathlib.PurePosixPath"],
            _G("builtins", "getattr") + _G("pathlib._local", "PurePosixPath") + _U("parser"),
            "pathlib._local.PurePosixPath.parser",
        ),
        (
            ["zoneinfo.ZoneInfo"],
            _G("builtins", "getattr") + _G("zoneinfo", "ZoneInfo") + _U("__module__"),
            "zoneinfo.ZoneInfo.__module__",
        ),
    ],
    ids=[
        "nothing-allowed",
        "special-attribute",
        "not-a-global",
        "a-module-held-by-the-class",
        "special-text",
    ],
)
def test_other_lookups_stay_refused(allow, data, refused):
    text = _zoned_text() if data is None else (b"\x80\x04" + data + b"\x86R.").hex()
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(text, allow=allow)
    assert excinfo.value.name == refused


@pytest.mark.parametrize(
    ("value", "fix"),
    [
        (lambda: 1, "the text holds code (a class, function or lambda stored by value"),
        (Job("x"), f"to load it, decode(text, allow=['{__name__}.Job'])"),
    ],
    ids=["code", "own-class"],
)
def test_a_refusal_names_the_fix(value, fix):
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(codec.encode(value))
    assert fix in str(excinfo.value)


class Registry:
    """A class whose __new__ hands back the one object it has."""

    def __new__(cls):
        if "instance" not in vars(cls):
            cls.instance = super().__new__(cls)
        return cls.instance


@pytest.mark.parametrize(
    ("cls", "make"),
    [(Settings, b")R"), (Registry, b")\x81")],
    ids=["metaclass-call", "own-new"],
)
def test_an_allowed_class_that_hands_back_an_existing_object_may_not_change_it(cls, make):
    # Settings's metaclass and Registry's __new__ hand back the one object each class has.
    existing = cls()
    data = b"\x80\x04" + _G(__name__, cls.__name__) + make + b"}" + _U("debug") + b"\x88sb."
    with pytest.raises(ForbiddenGlobal) as excinfo:
        decode(data.hex(), allow=[cls])
    assert str(excinfo.value).startswith("the pickle sets the state of")
    assert vars(existing).get("debug") in (None, False)


def _shared_twice(depth):
    """A list that holds the list below it twice, depth levels deep, each level through the
    memo: a few bytes a level, a repr twice as long each level."""
    levels = (b"0]\x94(h" + bytes([level]) + b"h" + bytes([level]) + b"e" for level in range(depth))
    return b"]\x94" + b"".join(levels)


_DAG = _shared_twice(40)
_GETATTR_VALUES = (
    _G("dill._dill", "_getattr")
    + _G("builtins", "dict")
    + _U("values")
    + _U("<method 'values' of 'dict' objects>")
    + b"\x87R"
)
# Values that decode builds at once from a few hundred bytes, whose repr the text does not bound:
# the dict view of dill's _getattr, and the default set's types that show their items whole.
SHOWN_WHOLE = {
    "dict-values": _GETATTR_VALUES + b"}K\x00" + _DAG + b"s\x85R",
    "ordered-dict": _G("collections", "OrderedDict") + b"(K\x00" + _DAG + b"\x86l\x85R",
    "slice": _G("builtins", "slice") + _DAG + b"\x85R",
}


@pytest.mark.parametrize("name", SHOWN_WHOLE)
def test_a_value_whose_repr_outgrows_the_text_loads_without_writing_it_out(name, run_python):
    # decode builds it from a few hundred bytes; the dry run must not write out its repr, which
    # would take the machine's memory (capped here, where it would fail and be caught after
    # taking all it may).
    text = (b"\x80\x04" + SHOWN_WHOLE[name] + b".").hex()
    out = run_python(
        f"""
        import resource, tracemalloc
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        from hexpickle.restricted import decode
        from hexpickle.text import hex
        tracemalloc.start()
        value = decode({text!r})
        peak = tracemalloc.get_traced_memory()[1]
        print(type(value) is type(hex.decode({text!r})), peak < 16 << 20)
        """
    )
    assert out == "True True\n"


def _setstate_then_build(setstate: bytes, state: bytes) -> bytes:
    """A Counter the load makes, whose instance __dict__ BUILD gives a "__setstate__", then BUILD
    again: the unpickler calls that attribute on the second state."""
    return (
        b"\x80\x04"
        + _G("collections", "Counter")
        + b")R}"
        + _U("__setstate__")
        + setstate
        + b"sb"
        + state
        + b"b."
    )


# Texts that restricted.decode must refuse, run by the real thing in a child process (see
# restricted_child.py) with an audit hook, a memory limit and a timeout: (allow, pickle).
REFUSED_IN_A_CHILD = {
    # The second BUILD calls dill's _eval_repr, handed out whole as a plain value: eval of text.
    "setstate-of-an-instance-dict-evaluates": (
        [],
        _setstate_then_build(_G("dill._dill", "_eval_repr"), _U(f"__import__('os').system({TOUCH!r})")),
    ),
    # A made Counter whose __dict__ a BUILD makes an allowed Enum's table of members by value (a
    # lookup admits it: no callable, no dunder); the next BUILD writes into that table.
    "dict-of-an-instance-swapped-for-an-enums-table": (
        ["http.HTTPStatus"],
        b"\x80\x04"
        + _G("collections", "Counter")
        + b")RN}"
        + _U("__dict__")
        + _G("builtins", "getattr")
        + _G("http", "HTTPStatus")
        + _U("_value2member_map_")
        + b"\x86Rs\x86b}M\xe7\x03"
        + _U("hijacked")
        + b"sb.",
    ),
    # dill's _create_namedtuple for an allowed named tuple class, its fields a range of 2**40:
    # the guard makes a tuple of them to compare with the class's fields.
    "namedtuple-fields-of-a-huge-range": (
        ["inspect.Attribute"],
        b"\x80\x04"
        + _G("dill._dill", "_create_namedtuple")
        + _U("Attribute")
        + _G("builtins", "range")
        + b"\x8a\x06"
        + (1 << 40).to_bytes(6, "little")
        + b"\x85R"
        + _U("inspect")
        + b"\x87R.",
    ),
    # The same with builtins.bytearray handed out whole: bytearray(2**36), past its guard.
    "setstate-of-an-instance-dict-calls-a-constructor-unguarded": (
        [],
        _setstate_then_build(_G("builtins", "bytearray"), b"\x8a\x05" + (1 << 36).to_bytes(5, "little")),
    ),
    # Decimal of an int of 8 million bits (a megabyte of LONG4): the conversion takes time
    # quadratic in the text, minutes here; its digits are no exponent that the limits weigh.
    "decimal-of-a-megabyte-int": (
        [],
        b"\x80\x04"
        + _G("decimal", "Decimal")
        + b"\x8b"
        + struct.pack("<i", 1 << 20)
        + b"\xff" * ((1 << 20) - 1)
        + b"\x7f\x85R.",
    ),
    # bytes("x", "hz"): the encoding, any name, imports its codec's modules (encodings.hz and
    # the C codecs it needs), which no value of the default set asks for.
    "bytes-in-an-encoding-that-imports": (
        [],
        b"\x80\x04" + _G("builtins", "bytes") + _U("x") + _U("hz") + b"\x86R.",
    ),
    # No global at all: a tuple four wide and five deep through the memo, then called 40,000 times
    # (REDUCE of what no global is): the reading describes each call's arguments four levels
    # deep, some 340 Python tuples a call, 2 GB for these 240 kB.
    "calls-of-a-wide-tuple-described-whole": (
        [],
        b"\x80\x04(NNNNt\x94"
        + b"".join(b"(" + bytes([0x68, level]) * 4 + b"t\x94" for level in range(4))
        + b"h\x04h\x04R0" * 40_000
        + b"N.",
    ),
    # No global at all: 80,000 ints whose hashes are all 0 (multiples of 2**61 - 1) as the keys of
    # one dict, which the unpickler fills in time quadratic in the text (a minute here).
    "dict-of-keys-with-one-hash": (
        [],
        b"\x80\x04}("
        + b"".join(
            b"\x8a\x0c" + (k * ((1 << 61) - 1)).to_bytes(12, "little") + b"N" for k in range(1, 80_001)
        )
        + b"u.",
    ),
    # No global at all: a tuple nested a million deep (a byte a level), hashed as a dict's key by
    # the unpickler itself, overflows the C stack.
    "tuple-a-million-deep-as-a-key": ([], b"\x80\x04})" + b"\x85" * 1_000_000 + b"K\x01s."),
    # Fraction reads "1e1_000_000_000" as 10**1_000_000_000: underscores in the exponent.
    "fraction-exponent-with-underscores": (
        [],
        b"\x80\x04" + _G("fractions", "Fraction") + _U("1e1_000_000_000") + b"\x85R.",
    ),
    # copyreg.__newobj__(Fraction, "1e999999999"): the guard bounds only the built-in types' __new__.
    "fraction-by-copyreg-newobj": (
        [],
        b"\x80\x04"
        + _G("copyreg", "__newobj__")
        + _G("fractions", "Fraction")
        + _U("1e999999999")
        + b"\x86R.",
    ),
    # NEWOBJ of Fraction on a SHORT_BINSTRING (a str at load, whose text the reading does not carry).
    "fraction-newobj-of-a-binstring": (
        [],
        b"\x80\x04" + _G("fractions", "Fraction") + b"U\x0c1e1000000000\x85\x81.",
    ),
}


def _decoded_in_a_child(data, allow, tmp_path, memory=512 << 20):
    """restricted_child.py's report on restricted.decode of data; fails past 20 s or on a crash."""
    request = {"text": data.hex(), "allow": allow, "memory": memory}
    try:
        result = subprocess.run(
            [sys.executable, os.path.join(os.path.dirname(__file__), "restricted_child.py")],
            input=json.dumps(request),
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=20,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("restricted.decode ran past 20 s")
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout)


# What no loader built on pickle's unpickler can refuse before it happens, and is documented in
# docs/restricted.md: the unpickler's own SETITEMS hashes what the text gives it.
UNPICKLERS_OWN = {"dict-of-keys-with-one-hash": "the unpickler's own SETITEMS, as in decode and pickle.loads"}


@pytest.mark.parametrize(
    "name",
    [
        pytest.param(name, marks=pytest.mark.skip(reason=UNPICKLERS_OWN[name]))
        if name in UNPICKLERS_OWN
        else name
        for name in REFUSED_IN_A_CHILD
    ],
)
def test_hostile_texts_are_refused_by_the_real_decode_with_nothing_run_or_changed(name, tmp_path):
    allow, data = REFUSED_IN_A_CHILD[name]
    report = _decoded_in_a_child(data, allow, tmp_path)
    assert (report["events"], report["changed"]) == ([], [])
    assert report["outcome"] == "ForbiddenGlobal", report["message"]


def test_a_long_text_read_in_little_memory_raises_only_the_three_errors(tmp_path):
    # Sixteen megabytes of NONE, POP: the reading before the load keeps a record for each
    # object pushed, and its std::bad_alloc leaves decode as a MemoryError.
    report = _decoded_in_a_child(b"\x80\x04" + b"N0" * 8_000_000 + b"N.", [], tmp_path)
    assert report["outcome"] in ("loaded", "ForbiddenGlobal", "UnpicklingError"), report["message"]


def test_a_text_whose_shape_fits_in_memory_and_whose_plan_does_not_raises_only_the_three_errors(
    tmp_path,
):
    # 400,000 NEWOBJs of one memoized class on one memoized tuple, five bytes each: the plan
    # describes each call by Python tuples, some times what the shape's pass takes. Between
    # what the shape needs and what the plan needs, decode must still raise one of its own.
    data = b"\x80\x04" + _G("datetime", "datetime") + b"\x94)\x94" + b"h\x00h\x01\x81" * 400_000 + b"."
    outcomes = {
        memory >> 20: _decoded_in_a_child(data, [], tmp_path, memory=memory)
        for memory in range(40 << 20, 200 << 20, 20 << 20)  # the plan outgrows 80 to 110 MB
    }
    errors = {memory: (report["outcome"], report["message"]) for memory, report in outcomes.items()}
    own = {"loaded", "ForbiddenGlobal", "UnpicklingError"}
    assert {outcome for outcome, _ in errors.values()} <= own, errors


@pytest.mark.parametrize("command", ["check", "show"])
def test_check_and_show_run_nothing_that_the_text_brings(command, tmp_path):
    # Their verdict is restricted.decode's own, found by loading: what gets past decode runs here.
    data = REFUSED_IN_A_CHILD["setstate-of-an-instance-dict-evaluates"][1]
    result = subprocess.run(
        [sys.executable, "-m", "hexpickle", command, data.hex()],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert not (tmp_path / "restricted-ran").exists()
    assert result.returncode == 1, result.stdout


Point = collections.namedtuple("Point", "x y")


class Pair(typing.NamedTuple):
    left: int
    right: str = "r"


def scaled(value, factor=1):
    return value * factor


# Values of the standard library and of the caller's own classes that restricted.decode loads
# once their classes are allowed, as dill writes them: (value, allow).
ALLOWED_VALUES = {
    "dataclass": (Job("x", 2), [Job]),
    "enum": (Role.ADMIN, [Role]),
    "namedtuple": (Point(1, 2), [Point]),
    "typing-namedtuple": (Pair(1), [Pair]),
    "partial": (functools.partial(scaled, 2, factor=3), [functools.partial, scaled]),
    "zoneinfo": (
        datetime.datetime(2026, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")),
        [zoneinfo.ZoneInfo],
    ),
    "path": (pathlib.PurePosixPath("/srv/data"), ["pathlib.PurePosixPath"]),
    "ip": (ipaddress.IPv6Network("fe80::/64"), ["ipaddress.IPv6Network"]),
}


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("name", ALLOWED_VALUES)
def test_values_of_allowed_classes_load_at_every_protocol(name, protocol):
    value, allow = ALLOWED_VALUES[name]
    result = decode(dill.dumps(value, protocol=protocol).hex(), allow=allow)
    assert (type(result), repr(result)) == (type(value), repr(value))


class Linked:
    """A plain object (its hash is its identity) that refers to others."""

    def __init__(self, name, *links):
        self.name, self.links = name, list(links)


class Named(Linked):
    """One whose hash and equality read its state."""

    def __eq__(self, other):
        return isinstance(other, Named) and self.name == other.name

    def __hash__(self):
        return hash(self.name)


@dataclasses.dataclass
class Cell:
    value: object
    other: object = None


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: object
    y: object


def _ring(kind, count):
    """count objects, each linked to the one before and the one after it."""
    items = [kind(i) for i in range(count)]
    for i, item in enumerate(items):
        item.links = [items[i - 1], items[(i + 1) % count]]
    return items


def _tree(count):
    """A tree of count objects, three children each, each child linked to its parent."""
    nodes = [Linked(0)]
    for i in range(1, count):
        parent = nodes[(i - 1) // 3]
        nodes.append(Linked(i, parent))
        parent.links.append(nodes[-1])
    return nodes[0]


def _cells():
    first = Cell(1)
    first.other = Cell(Frozen(1, (2, 3)), first)
    return first


def _holding_itself():
    items: list[object] = []
    items.append(items)
    items.append((items, Frozen(1, 2)))
    return items


# Object graphs as dill writes them, cycles through __dict__ among them: an object that its own
# state refers to is given that state after the reference, and the pass weighs them all again.
GRAPHS = {
    "ring-of-plain-objects": (_ring(Linked, 60), [Linked]),
    "objects-hashed-by-their-state-in-a-set": (set(_ring(Named, 60)), [Named]),
    "tree-with-links-to-parents": (_tree(40), [Linked]),
    "dataclasses-referring-to-each-other": (_cells(), [Cell, Frozen]),
    "frozen-dataclass-of-a-ring": (Frozen(_ring(Linked, 3)[0], Frozen(1, 2)), [Linked, Frozen]),
    "a-list-holding-itself": (_holding_itself(), [Frozen]),
}


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("name", GRAPHS)
def test_object_graphs_with_cycles_load(name, protocol):
    value, allow = GRAPHS[name]
    data = dill.dumps(value, protocol=protocol)
    loaded = decode(data.hex(), allow=allow)
    assert dill.dumps(loaded, protocol=protocol) == data  # the same graph, written again
    assert describe(data.hex()).too_large == ()


@pytest.mark.parametrize("allow", [Job, Role, registry], ids=["class", "enum", "function"])
def test_one_class_or_function_as_allow_is_a_type_error_that_shows_the_list(allow):
    with pytest.raises(TypeError) as excinfo:
        decode(codec.encode(1), allow=allow)
    assert f"allow=[{allow.__qualname__}]" in str(excinfo.value)
