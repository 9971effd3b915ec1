"""The dry run's unpicklers: the C one that decode runs (CUnpickler), the Python one that
pickle._loads and pickle._Unpickler run (PythonReader), and the Python one that reads a pickle
that may hold extension codes (EXT1, EXT2, EXT4) as the C one would (ExtensionReader).

The C unpickler looks an extension code up in copyreg's cache of the process before it asks
find_class, and keeps what find_class returned there: a dry run on it would hand the pickle a
real object that an earlier decode cached, and leave its stand-ins to later decodes. A pickle in
whose bytes an EXT opcode may stand is therefore read by the Python unpickler, whose
get_extension looks codes up in copyreg's registry alone, with its input read as the C
unpickler reads it (ReadingAsC): its frames, the bytes it drops where a read runs past one, and
the contents of BINBYTES, which a read takes across a frame's end. What the two unpicklers still
do differently (the C one reads numbers only up to a NUL byte, for one) can only make this
reading fail where decode goes on, so such a reading that fails says it cannot follow.
"""

from __future__ import annotations

import copyreg
import dis
import io
import pickle
import re
import struct
import sys
import types
from collections.abc import Callable
from typing import Any, ClassVar

from hexpickle._plan import plan
from hexpickle._policy import MAX_DEPTH, item_budget
from hexpickle._unpickling import decode_name, may_rename, unpickler_name
from hexpickle.describe._records import Reason, Why
from hexpickle.describe._report import Stop

# Any byte of an EXT opcode's value (EXT1, EXT2 and EXT4 are three in a row), found in one pass.
_EXT_BYTE = re.compile(b"[" + re.escape(pickle.EXT1) + b"-" + re.escape(pickle.EXT4) + b"]")
assert {pickle.EXT1, pickle.EXT2, pickle.EXT4} == {bytes([code]) for code in range(0x82, 0x85)}


def registered_extension_codes() -> bool:
    """Whether the process has registered extension codes with copyreg (or cached any): where it
    has none, the C unpickler fails on any EXT opcode as decode's does, and reads nothing of the
    cache, nor writes to it."""
    return bool(copyreg._inverted_registry or copyreg._extension_cache)  # type: ignore[attr-defined]


def may_hold_extension_codes(data: bytes, start: int = 0) -> bool:
    """Whether an EXT opcode may stand in data from start on: any byte of their values does."""
    return _EXT_BYTE.search(data, start) is not None


def _truncated() -> pickle.UnpicklingError:
    return pickle.UnpicklingError("pickle data was truncated")


class ReadingAsC:
    """The input of a reading, as the C unpickler takes it: from bytes in memory (pickle.loads),
    where frames change nothing, or from a stream (pickle.load, dill.loads), into a buffer that
    holds a frame, whose rest a read that runs past it drops."""

    def __init__(self, stream: io.BytesIO, in_memory: bool) -> None:
        self.stream = None if in_memory else stream
        self.start = stream.tell()
        self.buffer = stream.getvalue()[self.start :] if in_memory else b""
        self.at = 0

    def finish(self, stream: io.BytesIO) -> None:
        """The stream left where the reading left it: for bytes in memory, past what it read."""
        if self.stream is None:
            stream.seek(self.start + self.at)

    def read(self, size: int) -> bytes:
        if self.at + size <= len(self.buffer):
            self.at += size
            return self.buffer[self.at - size : self.at]
        if self.stream is None:
            raise _truncated()
        self.buffer, self.at = self.stream.read(size), size
        if len(self.buffer) < size:
            raise _truncated()
        return self.buffer

    def readline(self) -> bytes:
        end = self.buffer.find(b"\n", self.at)
        if end >= 0:
            line, self.at = self.buffer[self.at : end + 1], end + 1
            return line
        if self.stream is None:
            raise _truncated()
        self.buffer = self.stream.readline()
        self.at = len(self.buffer)
        if not self.buffer.endswith(b"\n"):
            raise _truncated()
        return self.buffer

    def read_into(self, size: int) -> bytes:
        """BINBYTES's contents: what the buffer holds, then the rest from the stream."""
        held = self.buffer[self.at : self.at + size]
        self.at += len(held)
        if len(held) == size:
            return held
        if self.stream is None:
            raise _truncated()
        rest = self.stream.read(size - len(held))
        if len(rest) < size - len(held):
            raise _truncated()
        return held + rest

    def frame(self, size: int) -> None:
        self.read(size)
        self.at -= size  # back to the frame's start: its bytes are in the buffer now


def _resolver(dill_rules: bool) -> Callable[[str, str, int], str]:
    """How find_class names a global: by dill's rules and the unpickler's (decode, dill's
    loaders), or the unpickler's alone (pickle's loaders)."""
    return decode_name if dill_rules else unpickler_name


# A PROTO opcode's bytes, where it declares a protocol that the unpickler takes (one past the
# highest ends the load).
_PROTO = re.compile(re.escape(pickle.PROTO) + b"[\\x00-" + bytes([pickle.HIGHEST_PROTOCOL]) + b"]")


def possible_protocols(data: bytes | memoryview) -> set[int]:
    """The protocols that a load of data may have reached wherever find_class is asked: the one
    that its first opcode declares (0 where that is no PROTO), and any that a PROTO opcode may
    declare among its bytes."""
    found = {match[0][1] for match in _PROTO.finditer(data)}
    if data[:1] != pickle.PROTO:
        found.add(0)
    return found


class PythonReader(pickle._Unpickler):
    """The Python unpickler for a run (see _run._Run), as pickle._loads and pickle._Unpickler
    read: find_class imports nothing, and extension codes are looked up in copyreg's registry,
    past its cache."""

    proto: int  # the protocol that the pickle has declared so far, set by load

    def __init__(self, stream: io.BytesIO, run: Any, dill_rules: bool = False) -> None:
        super().__init__(stream)
        self._run, self._dill_rules = run, dill_rules

    def find_class(self, module: str, name: str) -> object:
        self._run.names_from_the_text(module, name)
        spelled = f"{module}.{name}"
        return self._run.imports(spelled, _resolver(self._dill_rules)(module, name, self.proto))

    def persistent_load(self, pid: object) -> object:
        self._run.persistent(pid)
        return super().persistent_load(pid)  # which refuses it, as decode's unpickler does

    def get_extension(self, code: int) -> None:
        key = copyreg._inverted_registry.get(code)  # type: ignore[attr-defined]
        if not key:
            # The C unpickler's errors, from the registry alone: decode's own.
            error: Exception = (
                pickle.UnpicklingError("EXT specifies code <= 0")
                if code <= 0
                else ValueError(f"unregistered extension code {code}")
            )
            self._run.report.own_errors.add(id(error))
            raise error
        self._run.report.ext[code] = None
        self.append(self.find_class(*key))  # type: ignore[attr-defined]


class ExtensionReader(PythonReader):
    """PythonReader over ReadingAsC: the C unpickler's reading of a pickle that may hold
    extension codes."""

    dispatch: ClassVar[dict[int, Any]] = dict(pickle._Unpickler.dispatch)

    def __init__(self, stream: io.BytesIO, run: Any, dill_rules: bool, in_memory: bool) -> None:
        super().__init__(stream, run, dill_rules)
        self._stream = stream
        self._input = ReadingAsC(stream, in_memory)

    def load(self) -> Any:
        # pickle._Unpickler.load, with ReadingAsC where it reads through its _Unframer.
        self.read = self._input.read
        self.readline = self._input.readline
        self.metastack: list[Any] = []
        self.stack: list[Any] = []
        self.append = self.stack.append
        self.proto = 0
        read, dispatch = self.read, self.dispatch
        try:
            while True:
                key = read(1)
                if not key:
                    raise EOFError
                dispatch[key[0]](self)
        except pickle._Stop as stop:  # type: ignore[attr-defined]
            return stop.value
        finally:
            self._input.finish(self._stream)

    def _load_frame(self) -> None:
        (size,) = struct.unpack("<Q", self.read(8))
        self._input.frame(size)

    def _counted_bytes(self, width: str, kind: type[bytes] | type[bytearray] = bytes) -> None:
        (size,) = struct.unpack(width, self.read(struct.calcsize(width)))
        self.append(kind(self._input.read_into(size)))

    dispatch[pickle.FRAME[0]] = _load_frame
    dispatch[pickle.SHORT_BINBYTES[0]] = lambda self: self._counted_bytes("<B")
    dispatch[pickle.BINBYTES[0]] = lambda self: self._counted_bytes("<I")
    dispatch[pickle.BINBYTES8[0]] = lambda self: self._counted_bytes("<Q")
    dispatch[pickle.BYTEARRAY8[0]] = lambda self: self._counted_bytes("<Q", bytearray)


class CUnpickler(pickle.Unpickler):
    """The C unpickler, with a find_class that imports nothing. It never meets an EXT opcode
    (see _Run.unpickler), so never reads copyreg's cache of extension codes."""

    # Set by _Run.unpickler: the run that it reads for, and whether it resolves names by dill's
    # rules; by reads, what the load reads, how many globals it has asked for, and what the
    # bytes tell of its protocols (found at the first Python 2 name that needs it).
    __slots__ = ("_asked", "_dill_rules", "_planned", "_protocols", "_read", "_run")
    _run: Any
    _dill_rules: bool
    _read: tuple[io.BytesIO, int]
    _asked: int
    _protocols: set[int] | None
    _planned: tuple[tuple[str | None, str | None, int, int], ...] | None

    def reads(self, stream: io.BytesIO) -> None:
        """The next load reads the stream from where it is."""
        self._read, self._asked, self._protocols, self._planned = (stream, stream.tell()), 0, None, None

    def find_class(self, module: str, name: str) -> object:
        asked, self._asked = self._asked, self._asked + 1
        run = self._run
        if run.report.depths:  # values that calls built, which the names may be
            run.names_from_the_text(module, name)
        spelled = f"{module}.{name}"
        if not may_rename(module, name):  # most names: imported as spelled, at any protocol
            return run.imports(spelled, spelled)
        # The C unpickler tells the protocol that its load has reached to no one but its own
        # find_class, whose question is a load's (it raises the load's audit event): the name is
        # the one that every protocol the bytes may declare gives, or else the one at the
        # protocol that the pass over the opcodes found for this global.
        resolve = _resolver(self._dill_rules)
        names = {resolve(module, name, protocol) for protocol in self._possible_protocols()}
        if len(names) > 1:
            protocol = self._planned_protocol(asked, module, name)
            if protocol is None:
                run.cannot_follow(Reason(Why.PROTOCOL_UNKNOWN, (spelled,)))
                raise Stop("protocol")
            names = {resolve(module, name, protocol)}
        return run.imports(spelled, names.pop())

    def _possible_protocols(self) -> set[int]:
        if self._protocols is None:
            stream, start = self._read
            with stream.getbuffer() as whole, whole[start:] as rest:
                self._protocols = possible_protocols(rest)
        return self._protocols

    def _planned_protocol(self, asked: int, module: str, name: str) -> int | None:
        """The protocol in force at the load's global number asked, (module, name), as
        restricted's pass over the opcodes reads the stream; None where it cannot tell."""
        if self._planned is None:
            stream, start = self._read
            data = stream.getvalue()[start:]
            try:
                found = plan(data, item_budget(len(data)), MAX_DEPTH)
            except Exception:  # too large to read here, or any fault of the pass: not known
                self._planned = ()
            else:
                # A read that drops the rest of a frame reads otherwise from bytes in memory.
                in_memory = isinstance(stream, WholeStream)
                self._planned = () if found.dropped and in_memory else found.globals
        if asked < len(self._planned):
            planned_module, planned_name, _, protocol = self._planned[asked]
            if (planned_module, planned_name) == (module, name):
                return protocol
        return None

    def persistent_load(self, pid: object) -> object:
        self._run.persistent(pid)
        return super().persistent_load(pid)  # which refuses it, as decode's unpickler does


# The module and line of the Python frame that calls the C unpickler's load in decode: dill's
# Unpickler.load, which pickle.loads and the other loaders a text calls run under too.
_DECODES_MODULE = "dill._dill"


def _load_as_in(load: types.CodeType | None) -> types.CodeType:
    """A call of unpickler.load() at the line where the code of load (dill's) calls it, made once
    for the code that dill's load has (a code object's hash reads all of it: it is found by
    identity)."""
    made = _LOADS_AS_IN.get(id(load))
    if made is None or made[0] is not load:
        made = _LOADS_AS_IN[id(load)] = (load, _call_at_the_line_of(load))
    return made[1]


# The call made for dill's load, by the id of its code (kept, so the id stays its own).
_LOADS_AS_IN: dict[int, tuple[types.CodeType | None, types.CodeType]] = {}


def _call_at_the_line_of(load: types.CodeType | None) -> types.CodeType:
    if load is None:  # no decode has run in this process: dill's load by its module's name
        filename, line = "<dill._dill>", 1
    else:
        calls = (
            op.positions.lineno for op in dis.get_instructions(load) if op.opname == "CALL" and op.positions
        )
        filename, line = load.co_filename, next(calls, None) or load.co_firstlineno
    return compile("\n" * (line - 1) + "unpickler.load()", filename, "eval")


def load_as_decode(unpickler: Any) -> Any:
    """unpickler.load(), called from a frame that the warnings machinery takes for decode's: a
    warning that the C unpickler raises (a STRING with an invalid escape) meets the process's
    filters as in decode, by dill's module name and line, and its registry of warnings shown is
    the frame's namespace, made for this call alone, not a module's."""
    dill = sys.modules.get(_DECODES_MODULE)
    code = getattr(getattr(getattr(dill, "Unpickler", None), "load", None), "__code__", None)
    load = _load_as_in(code if isinstance(code, types.CodeType) else None)
    return eval(load, {"__name__": _DECODES_MODULE}, {"unpickler": unpickler})


class WholeStream(io.BytesIO):
    """A stream that offers all its bytes at once, as pickle.loads reads a bytes argument: the C
    unpickler takes all that peek returns into its buffer and never reads past it, so frames and
    reads that straddle them behave as they do on bytes."""

    def peek(self, size: int = 0) -> bytes:
        return self.getvalue()[self.tell() :]
