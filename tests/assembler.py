"""Hand-made pickles from named opcodes: what a test means, not its bytes.

    program(Call(Global("posix", "system"), "true"))

is protocol 4's PROTO, then posix.system by STACK_GLOBAL, its argument in a TUPLE1, REDUCE and
STOP. Values are written as the opcodes that build them: None, bools, ints, str, bytes, tuples,
lists and dicts, as pickle writes them at protocol 4 (without the memo); Global and Call and
NewObj build the rest. ops() writes opcodes by name where a test needs an exact sequence.
"""

from __future__ import annotations

import pickle
import struct
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Global:
    """module.name, looked up by STACK_GLOBAL on the two strings (GLOBAL's text line if text)."""

    module: str
    name: str
    text: bool = False


@dataclass(frozen=True)
class StackGlobal:
    """STACK_GLOBAL on what the two values are (strings that calls built, say)."""

    module: Any
    name: Any


@dataclass(frozen=True)
class Call:
    """func(*args) by REDUCE."""

    func: Any
    args: tuple[Any, ...]

    def __init__(self, func: Any, *args: Any) -> None:
        object.__setattr__(self, "func", func)
        object.__setattr__(self, "args", args)


@dataclass(frozen=True)
class NewObj:
    """cls.__new__(cls, *args, **kwargs) by NEWOBJ, or NEWOBJ_EX where kwargs are given."""

    cls: Any
    args: tuple[Any, ...] = ()
    kwargs: dict[str, Any] | None = None


@dataclass(frozen=True)
class Build:
    """value, then BUILD with state: value.__setstate__(state), or its __dict__ updated."""

    value: Any
    state: Any


def ops(*parts: bytes | str) -> bytes:
    """Opcodes by their names in the pickle module (str) and raw arguments (bytes), in order:
    ops("PROTO", b"\\x04", "NONE", "STOP")."""
    return b"".join(getattr(pickle, part) if isinstance(part, str) else part for part in parts)


def _text(value: str) -> bytes:
    data = value.encode("utf-8", "surrogatepass")
    if len(data) < 256:
        return ops("SHORT_BINUNICODE", bytes([len(data)])) + data
    return ops("BINUNICODE", struct.pack("<I", len(data))) + data


def encode(value: Any) -> bytes:
    """The opcodes that push value onto the unpickler's stack."""
    if isinstance(value, Global):
        if value.text:
            return ops("GLOBAL", f"{value.module}\n{value.name}\n".encode())
        return _text(value.module) + _text(value.name) + ops("STACK_GLOBAL")
    if isinstance(value, StackGlobal):
        return encode(value.module) + encode(value.name) + ops("STACK_GLOBAL")
    if isinstance(value, Call):
        return encode(value.func) + encode(tuple(value.args)) + ops("REDUCE")
    if isinstance(value, NewObj):
        if value.kwargs is None:
            return encode(value.cls) + encode(tuple(value.args)) + ops("NEWOBJ")
        return encode(value.cls) + encode(tuple(value.args)) + encode(dict(value.kwargs)) + ops("NEWOBJ_EX")
    if isinstance(value, Build):
        return encode(value.value) + encode(value.state) + ops("BUILD")
    if value is None:
        return ops("NONE")
    if value is True or value is False:
        return ops("NEWTRUE" if value else "NEWFALSE")
    if isinstance(value, int):
        if 0 <= value < 256:
            return ops("BININT1", bytes([value]))
        if -(1 << 31) <= value < 1 << 31:
            return ops("BININT", struct.pack("<i", value))
        data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
        return ops("LONG1", bytes([len(data)])) + data
    if isinstance(value, str):
        return _text(value)
    if isinstance(value, bytes):
        return ops("BINBYTES", struct.pack("<I", len(value))) + value
    if isinstance(value, tuple):
        if not value:
            return ops("EMPTY_TUPLE")
        return ops("MARK") + b"".join(map(encode, value)) + ops("TUPLE")
    if isinstance(value, list):
        return ops("EMPTY_LIST", "MARK") + b"".join(map(encode, value)) + ops("APPENDS")
    if isinstance(value, dict):
        items = b"".join(encode(key) + encode(item) for key, item in value.items())
        return ops("EMPTY_DICT", "MARK") + items + ops("SETITEMS")
    raise TypeError(f"the assembler writes no {type(value).__name__}")


def program(*values: Any, protocol: int = 4) -> bytes:
    """A pickle that builds each value in turn (all but the last popped) and returns the last."""
    body = ops("POP").join(map(encode, values))
    return ops("PROTO", bytes([protocol])) + body + ops("STOP")
