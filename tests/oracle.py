"""An oracle for describe that shares nothing with it: the real decode, in a child process.

The child decodes each text with hexpickle.text.hex.decode (real dill) under an audit hook that
records every pickle.find_class event (the names as the pickle spells them), every module that
gets imported, and every os.system and subprocess.Popen. The hook also refuses, after recording
it, any name outside the unmutated corpus and any command but `true`: mutants of harmless
pickles stay harmless. check() then holds describe's report against what the child saw:

- every name the unpickler looked up is among describe's globals (spelled or as imported), unless
  describe says it could not follow the pickle to its end;
- every module imported during the decode is one that importing a module named in describe's
  globals imports (found by importing each in a fresh interpreter);
- every command run is in one of describe's effect lines, or describe lists code that it does
  not look into (unfollowed);
- a text that describe calls malformed fails in decode before any name is looked up.

Used by tests/test_describe_oracle.py and, at length, by fuzz/fuzz_describe.py.
"""

from __future__ import annotations

import _compat_pickle
import collections
import contextlib
import copyreg
import datetime
import decimal
import enum
import fractions
import functools
import json
import os
import pickle
import random
import re
import struct
import subprocess
import sys
import threading
import uuid
import zoneinfo
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import dill

from hexpickle.cli import memory_allowance, reading_allowance
from hexpickle.describe import Effect, Kind, describe_pickle, short

TESTS = Path(__file__).parent

# Codes registered in the parent and in the child alike.
EXTENSIONS = [("colorsys", "rgb_to_hsv", 0x7E01), ("os", "getcwd", 0x7E02), ("posix", "system", 0x7E03)]
COMMANDS = ["true"]

# Modules that calls import on their own, not find_class: codecs, when _codecs.encode (how
# pickles below protocol 3 hold bytes) first asks for one; unicodedata, when eval (dill's
# _eval_repr) compiles a non-ASCII name; importlib.resources, when zoneinfo reads a zone.
CALL_IMPORTS = ("encodings.", "unicodedata", "importlib.resources")


# Pickle pieces, by hand.
def unicode(text: str) -> bytes:
    data = text.encode()
    return (
        b"\x8c" + bytes([len(data)]) + data if len(data) < 256 else b"X" + struct.pack("<I", len(data)) + data
    )


def stack_global(module: str, name: str) -> bytes:
    return unicode(module) + unicode(name) + b"\x93"


def text_global(module: str, name: str) -> bytes:
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def frame(body: bytes) -> bytes:
    return b"\x95" + struct.pack("<Q", len(body)) + body


def binbytes(data: bytes) -> bytes:
    return b"B" + struct.pack("<I", len(data)) + data


def call_system(command: str = "true") -> bytes:
    """posix.system(command), result popped: protocol 4 opcodes."""
    return stack_global("posix", "system") + unicode(command) + b"\x85R0"


def frame_straddle(hidden: bytes, then: bytes = b"N") -> bytes:
    """A BINBYTES whose length runs past the end of its FRAME: the unpickler reading a stream
    drops the rest of the frame and reads the length afresh after it (0, so that `hidden` runs),
    while pickletools, and the unpickler reading bytes (pickle.loads), read the length in a row
    (so that `hidden` is the content of the bytes). `then` follows in either reading."""
    body = b"B" + struct.pack("<H", 2 + len(hidden))
    return b"\x80\x04" + frame(body) + b"\x00\x00\x00\x00" + hidden + then + b"."


def nested(loader: tuple[str, str], inner: bytes, argument: bytes | None = None) -> bytes:
    """loader(inner) at protocol 4, the argument pushed as bytes (or as given)."""
    pushed = binbytes(inner) if argument is None else argument
    return b"\x80\x04" + stack_global(*loader) + pushed + b"\x85R."


# Values for dill's pickles: harmless types only, by value and by reference.
class Colour(enum.Enum):
    RED = 1


@dataclass
class Point:
    x: int
    y: int


class Reduces:
    def __reduce__(self):
        return (divmod, (7, 2))


@dataclass(frozen=True)
class FrozenPoint:
    x: int
    y: int


Pair = collections.namedtuple("Pair", "number name")


class Hollow(tuple):
    """A tuple whose own __iter__ says it holds nothing, while hashing it walks all it holds."""

    def __iter__(self):
        return iter(())


# Subclasses of the default set's constructors that leave their reading as it is: a call of one
# reads what the text gives it as Fraction, list and bytes do.
class Money(fractions.Fraction):
    pass


class Bag(list):
    pass


class Blob(bytes):
    pass


class Price(decimal.Decimal):
    pass


class Order:
    """A class with a nested Fraction subclass, both of which an application allows by name."""

    class Amount(fractions.Fraction):
        pass


class Stateful:
    def __getstate__(self):
        return {"kept": 1}

    def __setstate__(self, state):
        self.__dict__.update(state)


def local_class():
    class Local:
        def __init__(self):
            self.value = [1, 2]

        def double(self):
            return self.value * 2

    return Local()


def closure(factor):
    return lambda x: x * factor


VALUES = {
    "plain": [1, -2, 3.5, "text", b"bytes", None, True, (1, 2), {"a": [1]}, {1, 2}, frozenset({3})],
    "big-int": 1 << 200,
    "bytearray": bytearray(b"abc"),
    "complex": complex(1, 2),
    "slice": slice(1, 9, 2),
    "range": range(3),
    "datetime": [datetime.datetime(2026, 12, 12, 15, 50), datetime.date(2026, 1, 1), datetime.timedelta(3)],
    "timezone": datetime.timezone(datetime.timedelta(hours=1)),
    "decimal": decimal.Decimal("1.25"),
    "fraction": fractions.Fraction(3, 7),
    "uuid": uuid.UUID(int=0x1234),
    "collections": [collections.OrderedDict(a=1), collections.deque([1]), collections.Counter("aab")],
    "defaultdict": collections.defaultdict(list, {"a": [1]}),
    "enum": Colour.RED,
    "dataclass": Point(1, 2),
    "reduce": Reduces(),
    "partial": functools.partial(int, base=2),
    "lambda": lambda x: x + 1,
    "closure": closure(3),
    "local-class": local_class(),
    "type": [int, type(None)],
    "module": collections,
    "self-reference": (lambda x: (x.append(x), x)[1])([]),
    # Realistic output of dill beyond plain values.
    "function": closure,
    "hashable-dataclass": FrozenPoint(1, 2),
    "namedtuple": Pair(1, "a"),
    "lock": threading.Lock(),
    "rlock": threading.RLock(),
    "dict-views": [{"a": 1}.keys(), {"a": 1}.values(), {"a": 1}.items()],
    "pattern": re.compile(r"[a-z]+\d", re.IGNORECASE),
    "zoneinfo": datetime.datetime(2026, 12, 24, 18, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")),
    "own-setstate": Stateful(),
}

SYSTEM = stack_global("posix", "system")
EXTENSION_CALL = b"\x80\x02\x82\x01)R."  # EXT1 1 is unregistered; see HAND_MADE

HAND_MADE = {
    "frame-straddle": frame_straddle(call_system()),
    "frame-straddle-name": b"\x80\x04" + frame(b"\x8c\x05posix\x8c") + b"\x06system\x93\x8c\x04true\x85R0N.",
    "frame-in-frame": b"\x80\x04" + frame(frame(call_system()) + b"N") + b".",
    # The same, where the call is reached by an extension code (EXT2 of posix.system): the
    # reading that stays clear of copyreg's cache reads frames as the C unpickler does.
    "frame-straddle-ext": frame_straddle(b"\x83\x03\x7e" + unicode("true") + b"\x85R0"),
    "binbytes-content-straddle-ext": b"\x80\x04"
    + frame(b"B\x04\x00\x00\x00ab")
    + b"cd0\x83\x03\x7e"
    + unicode("true")
    + b"\x85R0N.",
    "binbytes-content-straddle": b"\x80\x04" + frame(b"B\x04\x00\x00\x00ab") + b"cd0" + call_system() + b"N.",
    "protocol-0-global": text_global("posix", "system") + b"(S'true'\ntR.",
    "protocol-0-inst": b"(S'true'\nicolorsys\nrgb_to_hsv\n.",
    "obj": b"\x80\x02(" + text_global("colorsys", "hls_to_rgb") + b"K\x01K\x01K\x01o.",
    "newobj": b"\x80\x04" + stack_global("collections", "OrderedDict") + b")\x81.",
    "newobj-ex": b"\x80\x04" + stack_global("collections", "OrderedDict") + b")}\x92.",
    "memo-text": b"S'posix'\np0\nS'system'\np1\n0g0\ng1\n\x93(S'true'\ntR.",
    "stack-global-no-proto": unicode("__builtin__") + unicode("len") + b"\x93(S'ab'\ntR.",
    "dup": unicode("colorsys") + b"2" + b"0" + unicode("rgb_to_yiq") + b"\x93.",
    "mark-pop": b"\x80\x04(0" + SYSTEM + b"0N.",
    "pop-mark": b"\x80\x04(K\x01K\x021" + SYSTEM + b"0N.",
    "int-cut-by-nul": b"I1\x002\n" + text_global("colorsys", "rgb_to_hsv") + b"0.",
    "get-cut-by-nul": b"N\x94" + text_global("colorsys", "rgb_to_hsv") + b"0g0\x00x\n.",
    "float-cut-by-nul": b"F1.5\x00z\n" + text_global("colorsys", "rgb_to_hls") + b"0.",
    "long-hex": b"L0x10L\n" + text_global("colorsys", "rgb_to_yiq") + b"0.",
    "name-backslash": text_global("colorsys\\", "x") + b".",
    "name-non-ascii": text_global("colorsysé", "x") + b".",
    "name-escape": text_global("o\\x73", "system") + b".",
    "name-space": text_global("os path", "join") + b".",
    "bytes-after-stop": b"\x80\x04" + SYSTEM + b"0N.garbage" + SYSTEM,
    "python2-builtin": text_global("__builtin__", "len") + b"(S'ab'\ntR.",
    "python2-commands": b"\x80\x02" + text_global("commands", "getoutput") + b".",
    "python2-protocol-3": b"\x80\x03" + text_global("commands", "getoutput") + b".",
    "python2-proto-switch": b"\x80\x04"
    + stack_global("ConfigParser", "x")
    + b"0\x80\x02"
    + stack_global("Queue", "Queue")
    + b".",
    "python2-same-module": b"\x80\x02" + text_global("itertools", "izip_longest") + b".",
    "python2-cpickle": b"\x80\x02" + text_global("cPickle", "loads") + binbytes(pickle.dumps(1)) + b"\x85R.",
    "dill-old-module": b"\x80\x04" + stack_global("dill.dill", "_load_type") + unicode("int") + b"\x85R.",
    "dill-main": b"\x80\x04c__builtin__\n__main__\n" + unicode("X") + b"K\x01s0N.",
    "dill-none-type": b"\x80\x04c__builtin__\nNoneType\n.",
    "environ": b"\x80\x04"
    + stack_global("os", "environ")
    + unicode("HEXPICKLE_ORACLE")
    + unicode("1")
    + b"s0N.",
    "appends": b"\x80\x04" + stack_global("collections", "deque") + b")R(K\x01K\x02e.",
    "additems": b"\x80\x04" + stack_global("builtins", "set") + b")R(K\x01\x90.",
    "build": b"\x80\x04" + stack_global("collections", "OrderedDict") + b")R}b.",
    "hashed": b"\x80\x04}" + stack_global("colorsys", "rgb_to_hsv") + b"K\x01s.",
    "computed-name": b"\x80\x04" + stack_global("os", "getcwd") + b")R" + unicode("x") + b"\x93.",
    "extension": b"\x80\x02\x83\x01\x7e(K\x01K\x01K\x01tR.",
    "extension-twice": b"\x80\x02\x83\x02\x7e)R0\x83\x02\x7e.",
    "extension-unregistered": b"\x80\x02" + text_global("colorsys", "x") + b"0\x82\x01.",
    "persistent-id": b"\x80\x04" + SYSTEM + b"0Pkey\n.",
    "nested-pickle-loads": nested(("pickle", "loads"), b"\x80\x04" + call_system() + b"N."),
    "nested-_pickle-loads-frames": nested(
        ("_pickle", "loads"), frame_straddle(call_system(), then=stack_global("colorsys", "rgb_to_hsv"))
    ),
    "nested-python-loads": nested(
        ("pickle", "_loads"), b"\x80\x02" + text_global("__builtin__", "xrange") + b"."
    ),
    "nested-dill-loads": nested(("dill", "loads"), b"\x80\x04c__builtin__\n__main__\n."),
    "nested-hex-decode": nested(
        ("hexpickle.text.hex", "decode"), b"", unicode((b"\x80\x04" + call_system() + b"N.").hex())
    ),
    "nested-load-bytesio": b"\x80\x04"
    + stack_global("pickle", "load")
    + stack_global("io", "BytesIO")
    + binbytes(b"\x80\x02" + text_global("colorsys", "rgb_to_hls") + b".")
    + b"\x85R\x85R.",
    "nested-getattr-import": b"\x80\x04"
    + stack_global("builtins", "getattr")
    + stack_global("builtins", "__import__")
    + unicode("pickle")
    + b"\x85R"
    + unicode("loads")
    + b"\x86R"
    + binbytes(b"\x80\x02" + text_global("colorsys", "yiq_to_rgb") + b".")
    + b"\x85R.",
    "nested-unpickler-load": b"\x80\x04"
    + stack_global("builtins", "getattr")
    + stack_global("pickle", "Unpickler")
    + stack_global("io", "BytesIO")
    + binbytes(b"\x80\x02" + text_global("colorsys", "hsv_to_rgb") + b".")
    + b"\x85R\x85R"
    + unicode("load")
    + b"\x86R)R.",
    "nested-plain-main": nested(
        ("pickle", "loads"), b"\x80\x02" + text_global("__builtin__", "__main__") + b"."
    ),
    "big-arguments": b"\x80\x04"
    + stack_global("colorsys", "rgb_to_hsv")
    + b"(\x8b\x00\x28\x00\x00"
    + b"\x01" * 0x2800
    + binbytes(b"x" * 100_000)
    + b"}("
    + b"".join(b"K" + bytes([i]) + b"N" for i in range(200))
    + b"u"
    + unicode("y" * 100)
    + b"tR.",
    "nested-nested": nested(
        ("pickle", "loads"), nested(("pickle", "loads"), b"\x80\x04" + call_system() + b"N.")
    ),
    "nested-cannot-follow": nested(
        ("pickle", "loads"), b"\x80\x04" + stack_global("os", "getcwd") + b")R" + unicode("x") + b"\x93."
    ),
    "effect-then-truncated": b"\x80\x04"
    + stack_global("colorsys", "rgb_to_hsv")
    + b"K\x01K\x01K\x01\x87R0\x8c\x05ab",
    "machinery-call": b"\x80\x04"
    + stack_global("copyreg", "add_extension")
    + unicode("colorsys")
    + unicode("rgb_to_hsv")
    + b"M\x55\x7e\x87R.",
    "runs-code": b"\x80\x04" + stack_global("builtins", "eval") + unicode("1") + b"\x85R.",
    "loader-handed-on": b"\x80\x04"
    + stack_global("builtins", "list")
    + stack_global("builtins", "map")
    + stack_global("hexpickle.text.hex", "decode")
    + b"]"
    + unicode((b"\x80\x04" + call_system() + b"N.").hex())
    + b"a\x86R\x85R.",
    # A loader by another name, handed a pickle that fails after its call: it runs the call.
    "loader-alias-cut": b"\x80\x04"
    + stack_global("multiprocessing.reduction", "ForkingPickler.loads")
    + binbytes(b"\x80\x04" + call_system() + b"\xc3N.")
    + b"\x85R.",
    "nested-computed": b"\x80\x04"
    + stack_global("pickle", "loads")
    + stack_global("os", "getcwd")
    + b")R\x85R.",
    # sys.modules["colorsys"] = os.path, so that colorsys.join is posixpath.join.
    "machinery-setitem": b"\x80\x04"
    + stack_global("sys", "modules")
    + unicode("colorsys")
    + stack_global("os", "path")
    + b"s0"
    + stack_global("colorsys", "join")
    + b".",
    # A stream read by a function not modelled (next reads a line) before pickle.load reads it.
    "stream-handed-on": b"\x80\x04"
    + stack_global("io", "BytesIO")
    + binbytes(b"\xff\n\x80\x04" + call_system() + b"N.")
    + b"\x85R\x94"
    + stack_global("builtins", "next")
    + b"h\x00\x85R0"
    + stack_global("pickle", "load")
    + b"h\x00\x85R.",
    # A class whose __setstate__ is posix.system: BUILD on its object runs the command.
    "class-with-load-hook": b"\x80\x04"
    + stack_global("builtins", "type")
    + unicode("C")
    + stack_global("builtins", "object")
    + b"\x85}"
    + unicode("__setstate__")
    + SYSTEM
    + b"s\x87R)\x81"
    + unicode("true")
    + b"b.",
}


# Found by a review: pickles that change, through calls, what the unpickler reads next (its
# stream, its unpickler objects and classes, copyreg's registry, the tables of Python 2 names),
# or reach loaders and imports by ways of their own. Harmless here: their commands are `true`,
# or refused by the child.
REVIEWED = {
    "ext-add": bytes.fromhex(
        "80048c07636f70797265678c0d6164645f657874656e73696f6e938c05706f7369788c0673797374656d4d007f875230"
        "800283007f8c047472756585522e"
    ),
    "stream-twice": bytes.fromhex(
        "80048c067069636b6c658c046c6f616493948c02696f8c074279746573494f93423900000080048c08636f6c6f727379"
        "738c0a7267625f746f5f68737693304e2e80048c05706f7369788c0673797374656d938c04747275658552304e2e8552"
        "948552306800680185522e"
    ),
    "stream-build": bytes.fromhex(
        "80048c067069636b6c658c046c6f6164938c02696f8c074279746573494f9342020000004e2e8552421d00000080048c"
        "05706f7369788c0673797374656d938c04747275658552304e2e4b004e876285522e"
    ),
    "bytearray-init": bytes.fromhex(
        "80059602000000000000004e2e948c086275696c74696e738c07676574617474729368008c085f5f696e69745f5f8652"
        "421d00000080048c05706f7369788c0673797374656d938c04747275658552304e2e8552308c067069636b6c658c056c"
        "6f61647393680085522e"
    ),
    "unbound-load": bytes.fromhex(
        "80048c067069636b6c658c0e556e7069636b6c65722e6c6f6164938c067069636b6c658c09556e7069636b6c6572938c"
        "02696f8c074279746573494f93421d00000080048c05706f7369788c0673797374656d938c04747275658552304e2e85"
        "52855285522e"
    ),
    "forking-loads": bytes.fromhex(
        "80048c196d756c746970726f63657373696e672e726564756374696f6e8c14466f726b696e675069636b6c65722e6c6f"
        "61647393421d00000080048c05706f7369788c0673797374656d938c04747275658552304e2e85522e"
    ),
    "dill-temp-loadio": bytes.fromhex(
        "80048c0964696c6c2e74656d708c066c6f6164494f93421d00000080048c05706f7369788c0673797374656d938c0474"
        "7275658552304e2e85522e"
    ),
    "import-fromlist": bytes.fromhex(
        "80048c086275696c74696e738c0a5f5f696d706f72745f5f93288c03786d6c4e4e5d8c03736178614b0074522e"
    ),
    "unpickler-twice": bytes.fromhex(
        "80048c067069636b6c658c09556e7069636b6c6572938c02696f8c074279746573494f93423900000080048c08636f6c"
        "6f727379738c0a7267625f746f5f68737693304e2e80048c05706f7369788c0673797374656d938c0474727565855230"
        "4e2e8552855294308c086275696c74696e738c07676574617474729368008c046c6f616486522952308c086275696c74"
        "696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "unpickler-persistent-load": bytes.fromhex(
        "80048c067069636b6c658c09556e7069636b6c6572938c02696f8c074279746573494f93420b00000080045074727565"
        "0a304e2e85528552944e7d8c0f70657273697374656e745f6c6f61648c05706f7369788c0673797374656d9373866230"
        "8c086275696c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "unpickler-memo": bytes.fromhex(
        "80048c067069636b6c658c09556e7069636b6c6572938c02696f8c074279746573494f93420f000000800468008c0474"
        "7275658552304e2e85528552944e7d8c046d656d6f7d4b008c05706f7369788c0673797374656d9373738662308c0862"
        "75696c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "unpickler-reinit": bytes.fromhex(
        "80048c067069636b6c658c09556e7069636b6c6572938c02696f8c074279746573494f9342020000004e2e8552855294"
        "308c086275696c74696e738c07676574617474729368008c085f5f696e69745f5f86528c02696f8c074279746573494f"
        "93421d00000080048c05706f7369788c0673797374656d938c04747275658552304e2e85528552308c086275696c7469"
        "6e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "stream-seek": bytes.fromhex(
        "80048c02696f8c074279746573494f93423900000080048c08636f6c6f727379738c0a7267625f746f5f68737693304e"
        "2e80048c05706f7369788c0673797374656d938c04747275658552304e2e855294308c086275696c74696e738c076765"
        "74617474729368008c047365656b86524b1c8552308c067069636b6c658c046c6f616493680085522e"
    ),
    "stream-read": bytes.fromhex(
        "80048c02696f8c074279746573494f93423900000080048c08636f6c6f727379738c0a7267625f746f5f68737693304e"
        "2e80048c05706f7369788c0673797374656d938c04747275658552304e2e855294308c086275696c74696e738c076765"
        "74617474729368008c047265616486524b1c8552308c067069636b6c658c046c6f616493680085522e"
    ),
    "map-loads": bytes.fromhex(
        "80048c086275696c74696e738c046c697374938c086275696c74696e738c036d6170938c067069636b6c658c056c6f61"
        "6473935d421d00000080048c05706f7369788c0673797374656d938c04747275658552304e2e61865285522e"
    ),
    "partial-buffers": bytes.fromhex(
        "80048c0966756e63746f6f6c738c077061727469616c938c067069636b6c658c056c6f616473938552288c067069636b"
        "6c658c056c6f61647393297d8c07627566666572735d8c017861734e7462421f000000800597308c05706f7369788c06"
        "73797374656d938c04747275658552304e2e85522e"
    ),
    "import-module-relative": bytes.fromhex(
        "80048c09696d706f72746c69628c0d696d706f72745f6d6f64756c65938c042e7361788c03786d6c86522e"
    ),
    "pkgutil-resolve": bytes.fromhex(
        "80048c07706b677574696c8c0c7265736f6c76655f6e616d65938c0c706f7369783a73797374656d85528c0474727565"
        "85522e"
    ),
    "pyunpickler-persistent-load": bytes.fromhex(
        "80048c067069636b6c658c0a5f556e7069636b6c6572938c02696f8c074279746573494f93420b000000800450747275"
        "650a304e2e85528552947d8c0f70657273697374656e745f6c6f61648c05706f7369788c0673797374656d937362308c"
        "086275696c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "pyunpickler-memo": bytes.fromhex(
        "80048c067069636b6c658c0a5f556e7069636b6c6572938c02696f8c074279746573494f93420f000000800468008c04"
        "747275658552304e2e85528552947d8c046d656d6f7d4b008c05706f7369788c0673797374656d93737362308c086275"
        "696c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "pyunpickler-errors-ignore": bytes.fromhex(
        "80048c067069636b6c658c0a5f556e7069636b6c6572938c02696f8c074279746573494f93421e00000080025506706f"
        "ff736978550673797374656d935504747275658552304e2e85528552947d8c066572726f72738c0669676e6f72657362"
        "308c086275696c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "dillunpickler-findclass": bytes.fromhex(
        "80048c0464696c6c8c09556e7069636b6c6572938c02696f8c074279746573494f93420f00000080048c04747275658c"
        "017893304e2e85528552947d8c0a66696e645f636c6173738c05706f7369788c0673797374656d937362308c08627569"
        "6c74696e738c07676574617474729368008c046c6f6164865229522e"
    ),
    "ext-cache-setitem": bytes.fromhex(
        "80048c07636f70797265678c105f657874656e73696f6e5f6361636865934d017f8c05706f7369788c0673797374656d"
        "937330800283017f8c047472756585522e"
    ),
    "dill-class-persistent-load": bytes.fromhex(
        "80048c086275696c74696e738c0773657461747472938c0a64696c6c2e5f64696c6c8c09556e7069636b6c6572938c0f"
        "70657273697374656e745f6c6f61648c05706f7369788c0673797374656d938752308c0464696c6c8c056c6f61647393"
        "4209000000800450747275650a2e85522e"
    ),
    "dill-class-find-class": bytes.fromhex(
        "80048c086275696c74696e738c0773657461747472938c0a64696c6c2e5f64696c6c8c09556e7069636b6c6572938c0a"
        "66696e645f636c6173738c0966756e63746f6f6c738c077061727469616c938c05706f7369788c06707574656e769385"
        "52875230634845585049434b4c455f580a76616c75650a2e"
    ),
    "compat-import-mapping": bytes.fromhex(
        "80048c0e5f636f6d7061745f7069636b6c658c0e494d504f52545f4d415050494e47938c08636f6c6f727379738c0570"
        "6f7369787330800263636f6c6f727379730a73797374656d0a8c047472756585522e"
    ),
    "compat-name-mapping": bytes.fromhex(
        "80048c0e5f636f6d7061745f7069636b6c658c0c4e414d455f4d415050494e47938c08636f6c6f727379738c0a687376"
        "5f746f5f726762868c05706f7369788c0673797374656d867330800263636f6c6f727379730a6873765f746f5f726762"
        "0a8c047472756585522e"
    ),
    "find-class-popen": bytes.fromhex(
        "80048c086275696c74696e738c0773657461747472938c0a64696c6c2e5f64696c6c8c09556e7069636b6c6572938c0a"
        "66696e645f636c6173738c0966756e63746f6f6c738c077061727469616c938c026f738c05706f70656e938552875230"
        "63746f756368202f746d702f7265766965772f706f70656e5f72616e0a720a2e"
    ),
    "dill-post-step": bytes.fromhex(
        "80048c086275696c74696e738c0474797065938c085f5f6e616d655f5f8c086275696c74696e738c066f626a65637493"
        "857d288c0a5f5f6d6f64756c655f5f8c085f5f6d61696e5f5f8c0b5f5f736574617474725f5f8c05706f7369788c0670"
        "7574656e769375875229812e"
    ),
    "stream-twice-long": bytes.fromhex(
        "80048c067069636b6c658c046c6f616493948c02696f8c074279746573494f93429400000080048c5a61616161616161"
        "616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
        "61616161616161616161616161616161616161616161616161616161616161616161612e80048c05706f7369788c0673"
        "797374656d938c1c746f756368202f746d702f7265766965772f73747265616d5f72616e8552304e2e85529485523068"
        "00680185522e"
    ),
    # A pickle that imports, handed as bytes to a function not followed (len).
    "handed-pickle-bytes": bytes.fromhex(
        "80048c086275696c74696e738c036c656e93421d00000080048c05706f7369788c0673797374656d938c047472756585"
        "52304e2e85522e"
    ),
    # The same bytes inside a list: what the callee does with a container's items is not known.
    "handed-pickle-bytes-in-a-list": b"\x80\x04"
    + stack_global("builtins", "len")
    + b"]"
    + binbytes(b"\x80\x04" + call_system() + b"N.")
    + b"a\x85R.",
    "memo-bomb": bytes.fromhex(
        "80044e7200000008308c05706f7369788c0673797374656d938c1a746f756368202f746d702f7265766965772f6d656d"
        "6f5f72616e8552304e2e"
    ),
}


def corpus_value_called_class() -> bytes:
    """dill's pickle of an object of a class defined in __main__, whose __reduce__ calls the class:
    loading it runs the class's __init__, which the pickle carries."""
    namespace = {"__name__": "__main__"}
    exec(
        "class Made:\n"
        "    def __init__(self, x):\n"
        "        self.x = x\n"
        "    def __reduce__(self):\n"
        "        return (Made, (1,))\n",
        namespace,
    )
    return dill.dumps(namespace["Made"](1))


def corpus() -> dict[str, bytes]:
    """Every pickle of the oracle's corpus, by name."""
    pickles = {**HAND_MADE, **{f"reviewed-{name}": data for name, data in REVIEWED.items()}}
    for name, value in VALUES.items():
        for protocol in range(6):
            pickles[f"dill-{name}-{protocol}"] = dill.dumps(value, protocol=protocol)
    return pickles


def mutants(pickles: dict[str, bytes], count: int, seed: int) -> dict[str, bytes]:
    """count random changes of the corpus: bytes flipped, inserted, dropped, ranges spliced."""
    rng = random.Random(seed)
    sources = list(pickles.values())
    made = {}
    for number in range(count):
        data = bytearray(rng.choice(sources))
        for _ in range(rng.randint(1, 3)):
            where = rng.randrange(len(data) + 1)
            kind = rng.randrange(4)
            if kind == 0 and data:
                data[min(where, len(data) - 1)] = rng.randrange(256)
            elif kind == 1:
                data[where:where] = bytes([rng.randrange(256)])
            elif kind == 2:
                del data[where : where + rng.randint(1, 4)]
            else:
                other = rng.choice(sources)
                start = rng.randrange(len(other))
                data[where:where] = other[start : start + rng.randint(1, 16)]
        made[f"mutant-{seed}-{number}"] = bytes(data)
    return made


@contextlib.contextmanager
def extensions() -> Iterator[None]:
    """EXTENSIONS registered with copyreg while the block runs."""
    for module, name, code in EXTENSIONS:
        copyreg.add_extension(module, name, code)
    try:
        yield
    finally:
        for module, name, code in EXTENSIONS:
            copyreg.remove_extension(module, name, code)


def allowed_names(pickles: dict[str, bytes]) -> list[tuple[str, str]]:
    """The names the unmutated corpus looks up, as the pickle.find_class event gives them."""
    seen = decode_in_child(list(pickles.values()), None)
    return sorted({tuple(name) for one in seen for _, name in one["names"]})


def decode_in_child(
    pickles: list[bytes],
    allowed: list[tuple[str, str]] | None,
    watch: Sequence[str] = (),
    path: Sequence[str] = (),
) -> list[dict]:
    """What the child (oracle_child.py) saw while decoding each pickle (its hex text): for each,
    the names looked up, the modules imported, the commands run, the error, and which of the
    objects named in watch ("module:attribute.attribute") it changed. path goes before the
    child's sys.path."""
    request: dict = {"allowed": allowed, "extensions": EXTENSIONS, "commands": COMMANDS}
    request |= {"watch": list(watch), "path": list(path)}
    request["texts"] = [data.hex() for data in pickles]
    result = subprocess.run(
        [sys.executable, str(TESTS / "oracle_child.py")],
        input=json.dumps(request),
        capture_output=True,
        text=True,
        timeout=600,
        cwd=TESTS,
        env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    seen: list[dict] = []
    current: dict = {"names": [], "imports": [], "commands": [], "changes": []}
    for line in result.stdout.splitlines():
        kind, value = json.loads(line)
        if kind == "done":
            seen.append({**current, "error": value})
            current = {"names": [], "imports": [], "commands": [], "changes": []}
        else:
            field = {"name": "names", "import": "imports", "change": "changes"}.get(kind, "commands")
            current[field].append((kind, value))
    assert len(seen) == len(pickles), result.stderr[-3000:]
    return seen


CLOSURES = """
import copyreg, io, json, os, resource, sys
import dill
from hexpickle.text import hex
for module in json.load(sys.stdin):
    read, write = os.pipe()
    if os.fork() == 0:
        os.close(read)
        seen = [module]
        sys.addaudithook(lambda event, args: seen.append(args[0]) if event == "import" else None)
        try:
            __import__(module)
        except BaseException:
            pass
        os.write(write, json.dumps(seen).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        print(pipe.read())
    os.wait()
"""


def closures(modules: set[str]) -> dict[str, set[str]]:
    """For each module, the modules that importing it imports (itself included), each found in a
    fresh fork of an interpreter that has imported what oracle_child.py has."""
    ordered = sorted(modules)
    result = subprocess.run(
        [sys.executable, "-c", CLOSURES],
        input=json.dumps(ordered),
        capture_output=True,
        text=True,
        timeout=300,
        cwd=TESTS,  # where the child runs, so that the corpus's own module imports alike
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return {
        module: set(json.loads(line))
        for module, line in zip(ordered, result.stdout.splitlines(), strict=True)
    }


def module_prefixes(name: str) -> set[str]:
    """The modules that a "module.qualname" may name: each dotted prefix."""
    parts = name.split(".")
    return {".".join(parts[:k]) for k in range(1, len(parts))} or {name}


def importable_modules(allowed: list[tuple[str, str]], pickles: dict[str, bytes]) -> dict[str, set[str]]:
    """closures() of every module the allowed names may make decode import (as spelled, and as
    the standard library's table of Python 2 names renames them), and of the modules that
    describe names for the pickles, which calls import by name."""
    modules = set()
    for data in pickles.values():
        with contextlib.suppress(ValueError):
            for name in describe_pickle(data).globals:
                modules |= module_prefixes(name) | {name}
    for module, name in allowed:
        renamed = _compat_pickle.NAME_MAPPING.get(
            (module, name), (_compat_pickle.IMPORT_MAPPING.get(module, module),)
        )
        for spelled in (module, renamed[0], "dill._dill" if module == "dill.dill" else module):
            modules |= module_prefixes(spelled + ".x")
    return closures(modules)


def runs(effect: Effect, kind: str, command: str) -> bool:
    """Whether effect is a call that would run the command that decode ran: a shell command in a
    call of system, a subprocess in a call of Popen."""
    if effect.kind is not Kind.CALL:
        return False
    callee = effect.target.rpartition(".")[2]
    if kind == "system":
        return callee == "system" and effect.arguments[:1] == (short(command),)
    return callee == "Popen"


def check(
    pickles: dict[str, bytes], allowed: list[tuple[str, str]], importable: dict[str, set[str]]
) -> list[str]:
    """What describe got wrong about each pickle, against the real decode; [] when nothing."""
    seen_all = decode_in_child(list(pickles.values()), allowed)
    faults = []
    for (name, data), seen in zip(pickles.items(), seen_all, strict=True):
        where = f"{name} ({data.hex()})"
        try:
            with extensions(), memory_allowance(reading_allowance(len(data))):
                description = describe_pickle(data)
        except ValueError as error:
            if seen["error"] is None or seen["names"]:
                faults.append(f"{where}: describe says {error}, decode saw {seen}")
            continue
        if not description.complete:
            continue  # UNKNOWN_GLOBAL stands for whatever follows; what came before is not told apart
        known = set(description.globals) | {n for pair in description.renamed for n in pair}
        for _, (module, qualname) in seen["names"]:
            if f"{module}.{qualname}" not in known:
                faults.append(f"{where}: decode looked up {module}.{qualname}; describe: {description}")
        may_import = set()
        for imported in description.globals:  # module.qualname, or a module that a call imports
            for module in module_prefixes(imported) | {imported}:
                may_import |= importable.get(module, {module})
        for _, module in seen["imports"]:
            if module not in may_import and not module.startswith(CALL_IMPORTS):
                faults.append(f"{where}: decode imported {module}; describe: {description}")
        for kind, command in seen["commands"]:
            # A shell command in a call of system; a subprocess in a call of Popen. Or in code that
            # describe says it does not look into.
            if (
                not any(runs(effect, kind, command) for effect in description.effects)
                and not description.unfollowed
            ):
                faults.append(f"{where}: decode ran {command!r}; describe: {description}")
    return faults


def doubled_tuples_of_a_range(levels: int, length: int, padding: int) -> bytes:
    """builtins.tuple of range(length), then, levels times, builtins.tuple of a list of two
    references to the tuple before, each left on the stack; after a string of padding bytes
    that the text drops, which raises its allowance. Hashing the last walks length * 2**levels
    items, which no opcode shows: range(length) is one."""
    out = unicode("x" * padding) + b"0" + stack_global("builtins", "tuple") + b"\x94"
    out += stack_global("builtins", "range") + b"J" + length.to_bytes(4, "little") + b"\x85R\x85R\x94"
    for below in range(1, levels + 1):
        out += b"h\x00](h" + bytes([below]) + b"h" + bytes([below]) + b"e\x85R\x94"
    return out


def points_given_states_later(
    order: Sequence[int], bottom: bytes = b"K\x01", between: bytes = b"", hashed: bytes = b""
) -> bytes:
    """P_0 ... P_n (n = max(order)) all made first (NEWOBJ, P_k at memo k + 1), then given their
    states in the order of levels given, P_0 the fields `bottom`; `between` comes after the points
    are made (memo indices from n + 2 on), and the set is of P_n, or of `hashed`."""
    top = max(order)
    out = b"\x80\x04" + stack_global("oracle", "FrozenPoint") + b"\x94"
    out += b"h\x00)\x81\x94" * (top + 1) + b"0" * (top + 1) + between
    for level in order:
        below = b"h" + bytes([level]) if level else bottom
        out += b"h" + bytes([level + 1]) + b"}(" + unicode("x") + below + unicode("y") + below + b"ub0"
    return out + b"\x8f(" + (hashed or b"h" + bytes([top + 1])) + b"\x90."


def harmed(outcome: dict, kind: str, what: str | None) -> bool:
    """Whether a load in a child (load_in_child's outcome) did what a row says: raised the audit
    event what, changed the state named what, or ended as what says (a signal, the time limit,
    or an exception of that class)."""
    if kind == "event":
        return any(event == what for event, _ in outcome["events"])
    if kind == "changed":
        return what in outcome["changed"]
    ended = outcome["ended"]
    return ended == what or (isinstance(ended, list) and ended[0] == what)


FORBIDDEN = "hexpickle.restricted.ForbiddenGlobal"


def loaded_three_ways(rows: dict[str, tuple]) -> dict[str, list[dict]]:
    """Each row (allow, text, harm, seconds) loaded in children by decode, restricted.decode and
    describe, each load within that many seconds: the three outcomes, by the row's name."""
    found: dict[str, list[dict]] = {name: [] for name in rows}
    for seconds in sorted({row[3] for row in rows.values()}):
        names = [name for name, row in rows.items() if row[3] == seconds]
        loads = [(rows[name][1], rows[name][0]) for name in names]
        for loader in ("decode", "restricted", "describe"):
            for name, outcome in zip(names, load_in_child(loader, loads, seconds), strict=True):
                found[name].append(outcome)
    return found


def refused_before_the_harm(harm: tuple[str, str], real: dict, restricted: dict) -> None:
    """That decode did the harm (kind, what) and restricted.decode refused the text, having
    changed nothing and run nothing on the way."""
    assert harmed(real, *harm), real
    assert restricted["changed"] == [], restricted
    assert not [event for event in restricted["events"] if event[0] != "import"], restricted["events"]
    assert isinstance(restricted["ended"], list), restricted
    assert restricted["ended"][0] == FORBIDDEN, restricted


def load_in_child(loader: str, rows: list[tuple[bytes, list[str]]], seconds: int = 4) -> list[dict]:
    """Each (pickle, allow) loaded by loader ("decode", "restricted" or "describe") in a fork of
    tests/load_child.py, under an audit hook and limits (seconds of time each): what each did,
    in order."""
    request = {
        "loader": loader,
        "texts": [[data.hex(), allow] for data, allow in rows],
        "memory_mb": 512,
        "seconds": seconds,
    }
    result = subprocess.run(
        [sys.executable, str(TESTS / "load_child.py")],
        input=json.dumps(request),
        capture_output=True,
        text=True,
        cwd=TESTS,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]
