"""What decoding a hex text would do, found without unpickling it.

:func:`describe` walks the opcodes of the pickle that a text holds and reports what the unpickler
would import and call. It never imports a module that the pickle names, never calls anything
from it, and never imports dill: it only reads bytes.
"""

from __future__ import annotations

import binascii
import io
import pickletools
import re
from dataclasses import dataclass

from hexpickle.text import hex as hexcodec

# The messages of hexpickle.text.hex.decode for text that is not hex text.
ODD_LENGTH = "Hex string must have an even length"
INVALID_CHARACTERS = "String contains invalid hexadecimal characters"

# What `globals` holds for a STACK_GLOBAL whose module or name is not a string the pickle pushed
# or fetched from its memo: the unpickler imports something that this reading cannot name.
UNKNOWN_GLOBAL = "<unknown global>"

NOT_HEX_DIGIT = re.compile(rb"[^0-9a-fA-F]")

CALLS = frozenset({"REDUCE", "NEWOBJ", "NEWOBJ_EX", "OBJ", "INST"})
STRINGS = frozenset(
    {"UNICODE", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "STRING", "BINSTRING", "SHORT_BINSTRING"}
)
PUTS = frozenset({"PUT", "BINPUT", "LONG_BINPUT"})
GETS = frozenset({"GET", "BINGET", "LONG_BINGET"})


@dataclass(frozen=True)
class Description:
    """What a pickle holds that matters before loading it."""

    size: int  #: bytes of the pickle
    protocol: int  #: from its PROTO opcode, else the lowest protocol its opcodes need
    opcodes: int  #: how many opcodes it has, STOP included
    globals: tuple[str, ...]  #: "module.qualname" of every global it imports, first seen first
    calls: int  #: objects built by calling something: REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, INST
    builds: int  #: BUILD opcodes, which call __setstate__ where the object has one
    ext: tuple[int, ...]  #: extension-registry codes it looks up (EXT1, EXT2, EXT4)
    persistent_ids: int  #: persistent ids it hands to the unpickler (PERSID, BINPERSID)

    def sentence(self) -> str:
        """One plain sentence: what decoding this text would import and call."""
        loaded = [*self.globals, *(f"extension code {code}" for code in self.ext)]
        if self.persistent_ids:
            loaded.append(f"{self.persistent_ids} persistent id(s)")
        if not loaded:
            return "decoding this text imports nothing"
        return "decoding this text imports and calls: " + ", ".join(loaded)


def layout_error(text: str | bytes | bytearray) -> str | None:
    """Why text is not hex text (non-empty, of even length, hex digits only), or None if it is."""
    raw = _raw(text)
    if not raw:
        return "empty"
    if len(raw) % 2:
        return f"odd length ({len(raw)} bytes)"
    bad = NOT_HEX_DIGIT.search(raw)
    if bad:
        return f"invalid character {bad.group()!r} at byte {bad.start()}"
    return None


def pickle_bytes(text: str | bytes | bytearray) -> bytes:
    """The bytes of hex text, with decode's checks and messages (the first bad byte's position
    added); for a str, lengths and positions count bytes of its UTF-8 form."""
    raw = _raw(text)
    if len(raw) % 2:
        raise ValueError(ODD_LENGTH)
    if not hexcodec.valid(raw) and raw:
        bad = NOT_HEX_DIGIT.search(raw)
        assert bad is not None
        raise ValueError(f"{INVALID_CHARACTERS} (the first at byte {bad.start()}: {bad.group()!r})")
    return binascii.a2b_hex(raw)


def describe(text: str | bytes | bytearray) -> Description:
    """Reads the pickle that hex text holds, without unpickling it.

    Raises ValueError for text that is not hex text (as decode does) and for bytes that are not
    one whole pickle: truncated, an unknown opcode, no STOP, bytes after STOP, or opcodes that
    the unpickler would refuse (a stack or memo entry that is not there).
    """
    return describe_pickle(pickle_bytes(text))


def describe_pickle(data: bytes) -> Description:
    """As describe, for the pickle's bytes themselves."""
    reader = _Reader()
    stream = io.BytesIO(data)
    offset = 0  # where the opcode being read starts
    opcodes = pickletools.genops(stream)
    while True:
        try:
            item = next(opcodes, None)
        except ValueError as error:
            raise ValueError(f"malformed pickle at byte {offset}: {error}") from None
        if item is None:
            break
        opcode, arg, position = item
        try:
            reader.step(opcode, arg)
        except _Refused as error:
            raise ValueError(f"malformed pickle at byte {position}: {opcode.name} {error}") from None
        offset = stream.tell()
    if offset < len(data):
        raise ValueError(f"malformed pickle at byte {offset}: {len(data) - offset} byte(s) after STOP")
    return Description(
        size=len(data),
        protocol=reader.highest if reader.protocol is None else reader.protocol,
        opcodes=reader.count,
        globals=tuple(reader.globals),
        calls=reader.calls,
        builds=reader.builds,
        ext=tuple(reader.ext),
        persistent_ids=reader.persistent_ids,
    )


class _Refused(Exception):
    """An opcode that the unpickler would refuse where it stands."""


_MARK = pickletools.markobject


class _Reader:
    """The unpickler's stack, memo and marks, holding only what names a global: the strings
    the pickle pushes. Everything else on the stack is None."""

    def __init__(self) -> None:
        self.stack: list[str | None] = []
        self.marks: list[int] = []  # stack heights at each MARK, as the unpickler keeps them
        self.memo: dict[int, str | None] = {}
        self.globals: dict[str, None] = {}  # an ordered set
        self.protocol: int | None = None
        self.highest = 0
        self.count = self.calls = self.builds = self.persistent_ids = 0
        self.ext: list[int] = []

    def need(self, count: int) -> None:
        """The unpickler sees only the items above the last MARK."""
        floor = self.marks[-1] if self.marks else 0
        if len(self.stack) - count < floor:
            raise _Refused(f"needs {count} item(s) on the stack, it has {len(self.stack) - floor}")

    def pop(self, count: int) -> None:
        self.need(count)
        if count:
            del self.stack[-count:]

    def top(self) -> str | None:
        self.need(1)
        return self.stack[-1]

    def step(self, opcode: pickletools.OpcodeInfo, arg: object) -> None:
        name = opcode.name
        self.count += 1
        self.highest = max(self.highest, opcode.proto)
        if name == "PROTO":
            assert isinstance(arg, int)
            self.protocol = arg
        elif name in CALLS:
            self.calls += 1
        elif name == "BUILD":
            self.builds += 1
        elif name in ("EXT1", "EXT2", "EXT4"):
            assert isinstance(arg, int)
            self.ext.append(arg)
        elif name in ("PERSID", "BINPERSID"):
            self.persistent_ids += 1
        if name in ("GLOBAL", "INST"):
            assert isinstance(arg, str)
            self.globals[arg.replace(" ", ".", 1)] = None

        if name in STRINGS:
            self.stack.append(arg if isinstance(arg, str) else None)
        elif name in PUTS:
            assert isinstance(arg, int)
            self.memo[arg] = self.top()
        elif name == "MEMOIZE":
            self.memo[len(self.memo)] = self.top()
        elif name in GETS:
            assert isinstance(arg, int)
            if arg not in self.memo:
                raise _Refused(f"of memo entry {arg}, which is not there")
            self.stack.append(self.memo[arg])
        elif name == "DUP":
            self.stack.append(self.top())
        elif name == "STACK_GLOBAL":
            self.need(2)
            module, qualname = self.stack[-2:]
            del self.stack[-2:]
            known = isinstance(module, str) and isinstance(qualname, str)
            self.globals[f"{module}.{qualname}" if known else UNKNOWN_GLOBAL] = None
            self.stack.append(None)
        else:
            self.apply(opcode)

    def apply(self, opcode: pickletools.OpcodeInfo) -> None:
        """The opcode's own effect on the stack, as pickletools records it."""
        before, after = opcode.stack_before, opcode.stack_after
        if _MARK in before:
            # Everything down to the last MARK goes, then what the opcode takes from below it.
            if not self.marks:
                raise _Refused("finds no MARK")
            del self.stack[self.marks.pop() :]
            self.pop(before.index(_MARK))
        else:
            self.pop(len(before))
        if _MARK in after:
            self.marks.append(len(self.stack))
        else:
            self.stack.extend([None] * len(after))


def _raw(text: str | bytes | bytearray) -> bytes:
    """The bytes that decode reads of its argument."""
    if isinstance(text, str):
        try:
            return text.encode()
        except UnicodeEncodeError:
            raise TypeError("a str with a lone surrogate has no UTF-8 form") from None
    if isinstance(text, bytes | bytearray):
        return bytes(text)
    raise TypeError(f"expected str, bytes or bytearray, not {type(text).__name__}")
