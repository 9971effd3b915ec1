"""What decoding a hex text would do, found by a dry run of the unpickler that decode uses.

decode hands the pickle to dill.loads: the C pickle.Unpickler, reading from an io.BytesIO, with
dill's find_class. :func:`describe` runs that same C unpickler over the same kind of stream, so
that it reads every byte as decode would (frames, numbers, marks, memo, names at the protocol
reached), but with a find_class that records the name it would import and hands back a stand-in:
an object that records what the unpickler does to it (calls, item assignments, extend, add,
__setstate__) and hands back more stand-ins. Nothing that the pickle names is imported or called,
and dill is not imported. A stand-in for a known pickle loader that is given bytes the pickle
built reads those bytes too.
"""

from __future__ import annotations

import _compat_pickle
import contextlib
import copyreg
import functools
import importlib.util
import io
import itertools
import pickle
import re
import reprlib
import threading
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from hexpickle._policy import GUARDED, SAFE_GLOBALS, refusal
from hexpickle._unpickling import decode_name, imported_name, private_unpickler
from hexpickle.text._unhex import unhex

# The messages of hexpickle.text.hex.decode for text that is not hex text.
ODD_LENGTH = "Hex string must have an even length"
INVALID_CHARACTERS = "String contains invalid hexadecimal characters"

# Listed among the globals where the dry run stops before the pickle does: past that point the
# unpickler may import anything.
UNKNOWN_GLOBAL = "<unknown global>"

NOT_HEX_DIGIT = re.compile(rb"[^0-9a-fA-F]")

# How deep loaders within loaders are followed, and how many bytes of inner pickles in all, as a
# multiple of the outer one's size (plus a fixed allowance), so that a pickle that loads the same
# inner pickle over and over costs time in proportion to its own size.
NESTED_DEPTH = 3
NESTED_BYTES = (4, 1 << 16)

# Stand-ins that a call returns are classes, as the unpickler needs for NEWOBJ; a class costs
# about 1.6 KB, so past this many the rest are plain objects (and a NEWOBJ on one stops the run).
CLASS_STAND_INS = 10_000

# Effect lines are cut to this many characters.
EFFECT_WIDTH = 200


@dataclass(frozen=True)
class Description:
    """What decoding a text would do, as a dry run of decode's unpickler found it."""

    size: int  #: bytes of the pickle
    protocol: int  #: the protocol its first opcode (PROTO) declares, else 0
    #: every name the unpickler imports, as it imports it, first seen first; UNKNOWN_GLOBAL
    #: where the reading cannot follow further
    globals: tuple[str, ...]
    #: (as spelled, as imported) for names the unpickler renames: Python 2 names below
    #: protocol 3, dill's old module name, dill's __builtin__.__main__ (the decoding program's
    #: __main__ namespace)
    renamed: tuple[tuple[str, str], ...]
    #: every operation on an imported object or on what one returned, in order, as a line;
    #: those of inner pickles follow their loader's line, indented
    effects: tuple[str, ...]
    calls: int  #: calls among the effects (of imported objects, of what they returned, of methods)
    builds: int  #: __setstate__ calls among the effects (BUILD on an imported object)
    ext: tuple[int, ...]  #: extension codes resolved through copyreg's registry
    persistent_ids: int  #: persistent ids handed to the unpickler, which has no persistent_load
    complete: bool  #: False when the reading cannot follow to the end (see stopped_at)
    #: where the reading stopped early (bytes of the pickle read by then): at decode's own error,
    #: or where the dry run cannot follow; None when it reached STOP
    stopped_at: int | None
    failure: str | None  #: the unpickler's error, where decode would fail
    unread: int  #: bytes after the end of the pickle, which decode never reads
    #: what hexpickle.restricted.decode would refuse: globals outside SAFE_GLOBALS, and calls of
    #: dill's helpers with arguments that it does not admit
    unsafe: tuple[str, ...]

    def effect_count(self) -> int:
        """How many effects there are: the lines of effects, less the notes (in brackets)."""
        return sum(not line.lstrip().startswith("(") for line in self.effects)

    def sentence(self) -> str:
        """One plain sentence: what decoding this text would import and do."""
        text = "decoding this text imports " + (", ".join(self.globals) or "nothing")
        count = self.effect_count()
        if count:
            text += f" and has {count} effect{'s' if count != 1 else ''}"
        if not self.complete:
            return f"{text}, and past byte {self.stopped_at} this reading cannot follow"
        if self.failure is not None:
            text += f"; then it fails: {self.failure}"
        return text


def layout_error(text: str | bytes | bytearray) -> str | None:
    """Why text is not hex text (non-empty, of even length, hex digits only), or None if it is:
    decode's message, with the position of the first bad byte."""
    raw = _raw(text)
    if not raw:
        return "empty: hex text has at least one pair of digits"
    if len(raw) % 2:
        return ODD_LENGTH
    bad = NOT_HEX_DIGIT.search(raw)
    if bad:
        return f"{INVALID_CHARACTERS} (the first at byte {bad.start()}: {bad.group()!r})"
    return None


def pickle_bytes(text: str | bytes | bytearray) -> bytes:
    """The bytes of hex text, by decode's own hex stage, with its checks and messages (the first
    bad byte's position added); for a str, lengths and positions count bytes of its UTF-8 form."""
    try:
        return unhex(text)
    except ValueError as error:
        if str(error) != INVALID_CHARACTERS:
            raise
    raise ValueError(layout_error(text))


def describe(text: str | bytes | bytearray) -> Description:
    """What decoding hex text would import and do, found without importing or calling anything.

    Raises ValueError for text that is not hex text (decode's messages) and for a pickle that
    decode's unpickler refuses before it imports anything; a later failure is the description's
    failure.
    """
    return describe_pickle(pickle_bytes(text))


def describe_pickle(data: bytes) -> Description:
    """As describe, for the pickle's bytes themselves."""
    report = _Report(len(data))
    run = _Run(report, depth=0)
    # Warnings (a STRING with an invalid escape) would stop the run under -W error, and they are
    # the text's, not the caller's.
    with _dry_runs, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        outcome = run.read(data, _DILL)
    # Out of memory, decode might have gone on where the dry run stopped: the caller's limit (or
    # the memo's wish for gigabytes) is not the pickle's refusal.
    if outcome.error is not None and not run.imported and not isinstance(outcome.error, MemoryError):
        raise ValueError(
            f"malformed pickle: {_error_text(outcome.error)} "
            f"(decode stops at byte {outcome.position} of {len(data)}, before importing anything)"
        )
    if outcome.error is not None and not _from_the_bytes(outcome.error, report):
        report.cannot_follow()
    return Description(
        size=len(data),
        protocol=data[1] if data[:1] == pickle.PROTO and len(data) > 1 else 0,
        globals=tuple(report.globals),
        renamed=tuple(report.renamed),
        effects=tuple(report.effects),
        calls=report.calls,
        builds=report.builds,
        ext=tuple(report.ext),
        persistent_ids=report.persistent_ids,
        complete=report.complete,
        stopped_at=outcome.position if outcome.error is not None else report.stopped_at,
        failure=None if outcome.error is None else _error_text(outcome.error),
        unread=len(data) - outcome.position if outcome.error is None else 0,
        unsafe=tuple(name for name in report.globals if name not in SAFE_GLOBALS) + tuple(report.refused),
    )


def _error_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


# Errors that the bytes alone decide, whatever the stand-ins stand for: where the dry run meets
# one, decode meets it too. Any other error after the first import may be a stand-in's doing (a
# STACK_GLOBAL on strings that a call made, a NEWOBJ on a class that a call made), and there the
# reading cannot follow.
_BYTE_ERRORS = (
    "pickle data was truncated",
    "Ran out of input",
    "unpickling stack underflow",
    "could not find MARK",
    "invalid load key",
    "unsupported pickle protocol",
    "Memo value not found",
    "unregistered extension code",
    "A load persistent id instruction",
    "could not convert string to",
    "invalid literal for int()",
    "the STRING opcode argument must be quoted",
    "pickle stream refers to out-of-band data",
)


def _from_the_bytes(error: BaseException, report: _Report) -> bool:
    # Only until the pickle has done anything to a stand-in: a call may change what decides
    # them (copyreg's registry, an unpickler's persistent_load or memo).
    from_the_bytes = isinstance(error, UnicodeDecodeError) or str(error).startswith(_BYTE_ERRORS)
    return from_the_bytes and not report.acted


# How a loader reads: dill's rules over a stream (dill.loads, hexpickle's decode); the C
# unpickler over a stream (pickle.load) or over bytes (pickle.loads); the Python one.
_DILL, _FILE, _MEMORY, _PYTHON = "dill", "file", "memory", "python"

# Loaders, by the name they are imported by, and what they take: bytes, hex text, or a stream.
_LOADERS = {
    "pickle.loads": (_MEMORY, "bytes"),
    "_pickle.loads": (_MEMORY, "bytes"),
    "pickle._loads": (_PYTHON, "bytes"),
    "pickle.load": (_FILE, "stream"),
    "_pickle.load": (_FILE, "stream"),
    "pickle._load": (_PYTHON, "stream"),
    "dill.loads": (_DILL, "bytes"),
    "dill._dill.loads": (_DILL, "bytes"),
    "dill.load": (_DILL, "stream"),
    "dill._dill.load": (_DILL, "stream"),
    "hexpickle.text.hex.decode": (_DILL, "hex"),
    "hexpickle.restricted.decode": (_DILL, "hex"),
}
_UNPICKLERS = {
    "pickle.Unpickler": _FILE,
    "_pickle.Unpickler": _FILE,
    "pickle._Unpickler": _PYTHON,
    "dill.Unpickler": _DILL,
    "dill._dill.Unpickler": _DILL,
}
_STREAMS = frozenset({"io.BytesIO", "_io.BytesIO"})
# Functions that import the module they are given by name; what they import joins the globals.
# __import__ returns the top-level package, unless asked for names from the module.
_IMPORTERS = frozenset(
    {"builtins.__import__", "importlib.import_module", "dill._dill._import_module", "pkgutil.resolve_name"}
)


class _Short(reprlib.Repr):
    """Arguments as effect lines show them: a few items of each container, a few levels deep,
    in time that does not grow with their size (no sorting, no conversion of a huge int)."""

    def __init__(self) -> None:
        super().__init__(
            maxlevel=2, maxtuple=4, maxlist=4, maxdict=4, maxset=4, maxfrozenset=4, maxstring=80, maxother=80
        )

    def repr_int(self, x: int, level: int) -> str:
        return repr(x) if x.bit_length() <= 128 else f"<int of {x.bit_length()} bits>"

    def repr_bytes(self, x: bytes, level: int) -> str:
        return repr(x[: self.maxstring]) + ("..." if len(x) > self.maxstring else "")

    def repr_bytearray(self, x: bytearray, level: int) -> str:
        return f"bytearray({self.repr_bytes(bytes(x[: self.maxstring + 1]), level)})"

    def repr_dict(self, x: dict[Any, Any], level: int) -> str:
        if not x:
            return "{}"
        if level <= 0:
            return "{...}"
        pairs = itertools.islice(x.items(), self.maxdict)
        text = ", ".join(f"{self.repr1(k, level - 1)}: {self.repr1(v, level - 1)}" for k, v in pairs)
        return "{" + text + (", ..." if len(x) > self.maxdict else "") + "}"

    def repr_set(self, x: set[Any], level: int) -> str:
        return self._items(x, level, "{", "}") if x else "set()"

    def repr_frozenset(self, x: frozenset[Any], level: int) -> str:
        return self._items(x, level, "frozenset({", "})") if x else "frozenset()"

    def _items(self, x: set[Any] | frozenset[Any], level: int, left: str, right: str) -> str:
        if level <= 0:
            return f"{left}...{right}"
        items = [self.repr1(item, level - 1) for item in itertools.islice(x, self.maxset)]
        return left + ", ".join(items) + (", ..." if len(x) > self.maxset else "") + right


#: A value as effect lines show it.
short = _Short().repr


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def _cut_middle(text: str, width: int) -> str:
    """A label cut in the middle, so that the last call or method in it stays readable."""
    if len(text) <= width:
        return text
    end = (width - 3) // 2
    return text[: width - 3 - end] + "..." + text[-end:]


class DryRunFault(RuntimeError):
    """A fault of the dry run's own code, which must never pass for the unpickler's error."""


def _ours[**P, R](method: Callable[P, R]) -> Callable[P, R]:
    """Guards a method that the unpickler reaches through a stand-in or find_class: what it
    raises is this module's fault, not the pickle's."""

    @functools.wraps(method)
    def guarded(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return method(*args, **kwargs)
        except (DryRunFault, MemoryError):
            raise
        except Exception as error:
            raise DryRunFault(f"{method.__qualname__} failed") from error

    return guarded


class _State:
    """What a stand-in stands for."""

    __slots__ = ("builds", "consumed", "label", "loader", "name", "run", "stream", "tainted")

    def __init__(self, run: _Run, label: str, name: str | None = None) -> None:
        self.run = run
        self.label = _cut_middle(label, 60)
        self.name = name  # its dotted name, for a global or what getattr or an import reached
        self.builds = False  # a __setstate__
        # For an io.BytesIO: the bytes it was made of, how many a load has read, and whether
        # anything else was done to it (then its position is not known).
        self.stream: bytes | None = None
        self.consumed = 0
        self.tainted = False
        # For an unpickler, and its load method: how it reads, and the stream it reads from.
        self.loader: tuple[str, _State] | None = None


class _Acts:
    """What the unpickler can do to a stand-in, recorded instead of done."""

    _standin: _State

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._standin.run.call(self, args, kwargs)

    def __getattr__(self, name: str) -> Any:
        # The unpickler asks for __setstate__ (BUILD), extend or append (APPEND, APPENDS) and add
        # (ADDITEMS). Other special names are missing, as on most objects: __getinitargs__ for
        # one, so that OBJ and INST without arguments call __new__ as they do on a plain class.
        if name == "_standin" or (name.startswith("__") and name != "__setstate__"):
            raise AttributeError(name)
        return self._standin.run.attribute(self, name)

    def __setitem__(self, key: Any, value: Any) -> None:
        self._standin.run.setitem(self, key, value)

    def __hash__(self) -> int:
        return self._standin.run.hashed(self)

    def __repr__(self) -> str:
        return self._standin.label


class _StandInType(_Acts, type):
    """The class of stand-ins that are classes: NEWOBJ takes only a class."""


class _StandInClass(metaclass=_StandInType):
    """The base of every stand-in that is a class."""

    __slots__ = ()

    def __new__(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._standin.run.new(cls, args, kwargs)


class _StandIn(_Acts):
    """A stand-in that is a plain object: a method, or a stand-in past CLASS_STAND_INS."""

    __slots__ = ("_standin",)

    def __init__(self, state: _State) -> None:
        self._standin = state


def _state(value: object) -> _State | None:
    return value._standin if isinstance(value, _StandIn | _StandInType) else None


@dataclass
class _Report:
    """What a dry run and the runs of inner pickles found, and what they may still spend."""

    size: int
    globals: dict[str, None] = field(default_factory=dict)  # an ordered set
    renamed: dict[tuple[str, str], None] = field(default_factory=dict)
    effects: list[str] = field(default_factory=list)
    calls: int = 0
    builds: int = 0
    acted: bool = False  # whether the unpickler has done anything to a stand-in
    ext: dict[int, None] = field(default_factory=dict)
    persistent_ids: int = 0
    refused: dict[str, None] = field(default_factory=dict)  # calls that restricted loading refuses
    complete: bool = True
    stopped_at: int | None = None
    stream: io.BytesIO | None = None  # what the outermost run reads
    standins: dict[tuple[int, str], object] = field(default_factory=dict)  # by depth and name
    classes_left: int = 0
    nested_bytes_left: int = 0

    def __post_init__(self) -> None:
        self.classes_left = CLASS_STAND_INS
        self.nested_bytes_left = NESTED_BYTES[0] * self.size + NESTED_BYTES[1]

    def cannot_follow(self) -> None:
        self.complete = False
        self.globals[UNKNOWN_GLOBAL] = None
        if self.stopped_at is None and self.stream is not None:
            self.stopped_at = self.stream.tell()


class _Outcome:
    def __init__(self, result: object, error: Exception | None, position: int) -> None:
        self.result, self.error, self.position = result, error, position


# The objects that the unpickler itself consults as it reads, beyond its stream and its own
# objects (which are stand-ins here): copyreg's registry, the tables of Python 2 names, the
# unpickler classes, the import system, the frames and the memory of the process. A pickle that
# acts on one of them can change how the rest of it is read, and from there this reading cannot
# follow. Names under these (or equal to the exact ones) are the machinery.
_MACHINERY = (
    *("copyreg", "copy_reg", "_compat_pickle", "pickle", "_pickle", "dill"),
    *("sys", "importlib", "gc", "ctypes", "_ctypes", "inspect"),
    *("builtins.__dict__", "builtins.__import__", "builtins.__build_class__"),
)
_MACHINERY_EXACT = frozenset({"builtins"})
# Callables among the machinery that only build a value from their arguments.
_DILL_BUILDERS = (
    "create_function",
    "create_code",
    "create_cell",
    "create_type",
    "create_namedtuple",
    "load_type",
    "eval_repr",
    "get_attr",
    "import_module",
)
_BUILDERS = frozenset(
    {"copyreg._reconstructor", "copyreg.__newobj__", "copyreg.__newobj_ex__"}
    | {f"dill._dill._{name}" for name in _DILL_BUILDERS}
)
# dill's setattr, which its pickles of closures call on cells: what it is given matters.
_SETTERS = frozenset({"dill._dill._setattr"})
# Callables that run code the pickle brings, or reach into every namespace of the process.
_RUNNERS = frozenset(
    f"builtins.{name}" for name in ["eval", "exec", "compile", "globals", "vars", "locals", "breakpoint"]
)
# Callables that make a class of a namespace that the pickle builds (type's three arguments;
# dill's _create_type takes the class of the class first), by where the namespace is.
_CLASS_MAKERS = {"builtins.type": 2, "dill._dill._create_type": 3}
# Methods that the unpickler, or dill's load after it, calls on a class's objects while it loads
# (or Python calls as it makes the class): given by the pickle, they run its code.
_LOAD_HOOKS = frozenset(
    {"__new__", "__setstate__", "__setattr__", "__getattr__", "__getattribute__", "__setitem__", "__hash__"}
    | {"__init_subclass__", "__set_name__", "__del__", "extend", "append", "add"}
)
# Callables that only look: the machinery may be their argument.
_LOOKERS = frozenset(
    f"builtins.{name}" for name in ["getattr", "hasattr", "isinstance", "issubclass", "id", "type"]
)


# Callables that may be handed the machinery, and ones that are known not to load what they are
# handed.
_HANDLE_MACHINERY = _LOOKERS | _BUILDERS
_LOAD_NOTHING = SAFE_GLOBALS | _BUILDERS


@functools.lru_cache(maxsize=4096)
def _is_machinery(name: str | None) -> bool:
    return name is not None and (
        name in _MACHINERY_EXACT
        or any(name == prefix or name.startswith(prefix + ".") for prefix in _MACHINERY)
    )


class _Run:
    """One reading of one pickle: its stand-ins, and what they record into the report."""

    def __init__(self, report: _Report, depth: int) -> None:
        self.report = report
        self.depth = depth
        self.imported = False  # whether find_class was asked for anything

    def read(self, data: bytes, how: str) -> _Outcome:
        stream = _WholeStream(data) if how == _MEMORY else io.BytesIO(data)
        if self.report.stream is None:
            self.report.stream = stream
        unpickler: _DryRun | _PythonDryRun
        unpickler = _PythonDryRun(stream, self) if how == _PYTHON else _DryRun(stream, self, how == _DILL)
        # An inner pickle's codes are looked up afresh, as by a loader of its own.
        outer = dict(_extension_cache)
        _extension_cache.clear()
        try:
            result, error = unpickler.load(), None
        except DryRunFault:
            raise
        except Exception as caught:
            result, error = None, caught
        finally:
            self.report.ext.update(dict.fromkeys(_extension_cache))
            _extension_cache.clear()
            _extension_cache.update(outer)
        return _Outcome(result, error, stream.tell())

    @_ours
    def note(self, line: str) -> None:
        self.report.effects.append(_cut("  " * self.depth + line, EFFECT_WIDTH))

    def cannot_follow(self, why: str) -> None:
        self.note(f"(this reading cannot follow past here: {why})")
        self.report.cannot_follow()

    @_ours
    def imports(self, spelled: str, name: str) -> object:
        """The stand-in for what find_class would import under name."""
        self.imported = True
        self.report.globals[name] = None
        if spelled != name:
            self.report.renamed[spelled, name] = None
        key = (self.depth, name)
        if key not in self.report.standins:
            self.report.standins[key] = self.made(name, name)
        return self.report.standins[key]

    def made(self, label: str, name: str | None = None) -> Any:
        state = _State(self, label, name)
        if self.report.classes_left > 0:
            self.report.classes_left -= 1
            return _StandInType("StandIn", (_StandInClass,), {"_standin": state, "__slots__": ()})
        return _StandIn(state)

    def acts_on(self, target: object, how: str) -> None:
        """Something is done to target: the unpickler's machinery, a stream or an unpickler
        changed in ways that this reading does not know."""
        self.report.acted = True
        state = _state(target)
        if state is None:
            return
        if _is_machinery(state.name):
            self.cannot_follow(f"{how} {state.label}, which the unpickler reads by")
        for touched in (state, state.loader[1] if state.loader else None):
            if touched is not None and (touched.stream is not None or touched.loader is not None):
                touched.tainted = True

    @_ours
    def setitem(self, target: object, key: Any, value: Any) -> None:
        self.acts_on(target, "sets an item of")
        self.note(f"{target!r}[{short(key)}] = {short(value)}")

    @_ours
    def hashed(self, target: object) -> int:
        self.report.acted = True
        self.note(f"hash({target!r})")
        return id(target) >> 4

    @_ours
    def persistent(self, pid: object) -> None:
        """A persistent id handed to the unpickler, which refuses it: decode's has no
        persistent_load."""
        self.report.persistent_ids += 1
        self.note(f"persistent_load({short(pid)})")

    @_ours
    def attribute(self, owner: object, name: str, call_result: bool = False) -> Any:
        state = _state(owner)
        assert state is not None
        dotted = f"{state.name}.{name}" if state.name else None
        label = f"{state.label}.{name}"
        attribute = self.made(label, dotted) if call_result else _StandIn(_State(self, label, dotted))
        attribute_state = attribute._standin
        attribute_state.builds = name == "__setstate__"
        if name == "load" and state.loader is not None:
            attribute_state.loader = state.loader
        elif state.stream is not None or state.loader is not None:
            state.tainted = True  # a method of a stream or an unpickler, other than load
            if state.loader is not None:
                state.loader[1].tainted = True
        return attribute

    def arguments(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        return ", ".join([*map(short, args), *(f"{key}={short(value)}" for key, value in kwargs.items())])

    @_ours
    def new(self, cls: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        label = cls._standin.label
        self.report.calls += 1
        self.note(f"{label}.__new__({', '.join(filter(None, [label, self.arguments(args, kwargs)]))})")
        self.called(cls._standin, args, kwargs)
        return self.made(f"{label}.__new__(...)")

    def called(self, state: _State, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        """The checks of a call of state's stand-in that do not depend on what it is modelled as:
        code that the pickle runs, the machinery acted on, loaders and streams handed on."""
        self.report.acted = True
        name = state.name
        modelled = name in _LOADERS or name in _UNPICKLERS or name in _STREAMS or name in _IMPORTERS
        modelled = modelled or state.loader is not None
        namespace = (
            args[_CLASS_MAKERS[name]] if name in _CLASS_MAKERS and len(args) > _CLASS_MAKERS[name] else None
        )
        hooks = sorted(key for key in namespace if key in _LOAD_HOOKS) if isinstance(namespace, dict) else []
        if name in _RUNNERS:
            self.cannot_follow(f"{name} runs code that the pickle brings")
        elif hooks:
            self.cannot_follow(
                f"the class that {name} makes runs the pickle's {', '.join(hooks)} as it loads"
            )
        elif _is_machinery(name) and name not in _HANDLE_MACHINERY | _SETTERS and not modelled:
            self.cannot_follow(f"{name} is the unpickler's own machinery")
        for value in (*args, *kwargs.values()):
            given = _state(value)
            if given is None:
                if not modelled and name not in _LOAD_NOTHING and self.imports_when_loaded(value):
                    self.cannot_follow(f"{state.label} is handed bytes that a loader would import by")
                continue
            if _is_machinery(given.name) and name not in _HANDLE_MACHINERY:
                self.cannot_follow(f"{state.label} is handed {given.label}, which the unpickler reads by")
            if name in _LOOKERS or modelled:
                continue
            if given.name in _LOADERS or given.loader is not None:
                self.cannot_follow(f"{state.label} is handed the loader {given.label}")
            if given.stream is not None:
                given.tainted = True  # what the callee reads of it is not known

    @_ours
    def call(self, target: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        state = target._standin
        if state.builds:
            self.report.builds += 1
        else:
            self.report.calls += 1
        self.note(f"{state.label}({self.arguments(args, kwargs)})")
        if state.name in GUARDED:
            refused = refusal(state.name, args, kwargs)
            if refused is not None:
                self.report.refused[refused] = None
        if state.builds and state.name is not None:  # BUILD on a global, which restricted refuses
            owner = state.name.rpartition(".")[0]
            for attribute in _set_by_build(args[0] if args else None):
                self.report.refused[f"{owner}.{attribute}"] = None
        self.called(state, args, kwargs)
        result_label = f"{state.label}({'...' if args or kwargs else ''})"
        first = args[0] if args else None
        first_state = _state(first)
        if state.loader is not None:
            return self.load(state.loader[0], state.loader[1], result_label)
        if state.name in _LOADERS:
            how, takes = _LOADERS[state.name]
            if kwargs:
                self.cannot_follow(f"{state.label} is given keyword arguments")
                return self.made(result_label)
            if takes == "hex" and isinstance(first, str | bytes):
                try:
                    data = pickle_bytes(first)
                except (ValueError, TypeError) as error:  # decode refuses it before reading a byte
                    self.note(f"  (refused: {error})")
                    return self.made(result_label)
                return self.load(how, data, result_label)
            source = first_state if takes == "stream" else first if type(first) is bytes else None
            return self.load(how, source, result_label)
        if state.name in _STREAMS and type(first) is bytes and len(args) == 1 and not kwargs:
            stream = self.made(result_label)
            stream._standin.stream = first
            return stream
        if state.name in _UNPICKLERS and first_state is not None and first_state.stream is not None:
            unpickler = self.made(result_label)
            unpickler._standin.loader = (_UNPICKLERS[state.name], first_state)
            return unpickler
        looked_up = args[1] if len(args) > 1 else None
        if state.name == "builtins.getattr" and first_state is not None and isinstance(looked_up, str):
            return self.attribute(first, looked_up, call_result=True)
        if state.name in _IMPORTERS and isinstance(first, str):
            return self.imported_by_name(state.name, first, args, kwargs)
        return self.made(result_label)

    def imported_by_name(
        self, importer: str, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> Any:
        """The module that an import function returns, its name among the globals."""
        if importer == "importlib.import_module":
            package = args[1] if len(args) > 1 else kwargs.get("package")
            with contextlib.suppress(ImportError, ValueError, TypeError):  # the import fails alike
                name = importlib.util.resolve_name(name, package) if name.startswith(".") else name
        if importer == "pkgutil.resolve_name":
            name = name.replace(":", ".")
        self.report.globals[name] = None
        if importer != "builtins.__import__":
            return self.made(name, name)
        fromlist = args[3] if len(args) > 3 else kwargs.get("fromlist")
        if not fromlist:
            return self.made(name.split(".")[0], name.split(".")[0])
        if not isinstance(fromlist, list | tuple) or not all(isinstance(item, str) for item in fromlist):
            self.cannot_follow(f"{importer} is given a fromlist that this reading cannot read")
        else:
            for item in fromlist:
                self.report.globals[f"{name}.{item}"] = None
        return self.made(name, name)

    def imports_when_loaded(self, value: object) -> bool:
        """Whether value, bytes or hex text, read as a pickle (as pickle.loads or pickle.load would
        read it), makes the unpickler import anything before it stops: what a function that this
        reading does not know may do with it. Whatever the report cannot afford to read counts."""
        data = _pickle_in(value)
        if data is None:
            return False
        report = self.report
        if len(data) > report.nested_bytes_left:
            return True
        report.nested_bytes_left -= len(data)
        for how in (_MEMORY, _FILE):
            trial = _Run(_Report(len(data)), depth=NESTED_DEPTH)
            trial.read(data, how)
            if trial.imported:
                return True
        return False

    def load(self, how: str, source: bytes | _State | None, label: str) -> Any:
        """What a loader returns, reading as it would from source: bytes, or a stream."""
        report = self.report
        data = source
        if isinstance(source, _State):
            data = None if source.stream is None or source.tainted else source.stream[source.consumed :]
        if not isinstance(data, bytes):
            self.cannot_follow(f"{label.partition('(')[0]} loads what this reading cannot know")
            return self.made(label)
        if self.depth >= NESTED_DEPTH or len(data) > report.nested_bytes_left:
            self.cannot_follow("inner pickles too deep or too many")
            return self.made(label)
        report.nested_bytes_left -= len(data)
        inner = _Run(report, self.depth + 1)
        outcome = inner.read(data, how)
        if isinstance(source, _State):
            source.consumed += outcome.position  # the stream moves on by what the load read
        if outcome.error is None:
            return outcome.result
        inner.note(f"(the inner pickle fails at byte {outcome.position}: {_error_text(outcome.error)})")
        if inner.imported and not _from_the_bytes(outcome.error, report):
            report.cannot_follow()
        return self.made(label)


def _set_by_build(state: object) -> list[str]:
    """The attributes that BUILD with this state sets: the keys of its dict and of its slot
    state; __setstate__ where that is not known."""
    parts: tuple[object, ...] = state if isinstance(state, tuple) and len(state) == 2 else (state,)
    if not all(part is None or isinstance(part, dict) for part in parts):
        return ["__setstate__"]
    return sorted({str(key) for part in parts if isinstance(part, dict) for key in part}) or ["__setstate__"]


def _pickle_in(value: object) -> bytes | None:
    """The bytes of value, or of value as hex text, for the check of what a function that this
    reading does not model is handed."""
    if isinstance(value, str):
        try:
            return pickle_bytes(value)
        except (ValueError, TypeError):
            return None
    return bytes(value) if isinstance(value, bytes | bytearray) and len(value) > 1 else None


_Base, _extension_cache, _ = private_unpickler()
# One dry run at a time, in any thread: they share the private extension cache.
_dry_runs = threading.RLock()


class _DryRun(_Base):  # type: ignore[misc,valid-type]
    """The C unpickler, with a find_class that imports nothing."""

    def __init__(self, file: io.BytesIO, run: _Run, dill_rules: bool) -> None:
        super().__init__(file)
        self._run = run
        self._dill_rules = dill_rules

    def find_class(self, module: str, name: str) -> object:
        resolve = decode_name if self._dill_rules else imported_name
        return self._run.imports(f"{module}.{name}", resolve(_Base.find_class, self, module, name))

    def persistent_load(self, pid: object) -> object:
        self._run.persistent(pid)
        return super().persistent_load(pid)  # which refuses it, as decode's unpickler does


class _PythonDryRun(pickle._Unpickler):
    """The Python unpickler (pickle._loads, pickle._Unpickler), with a find_class that imports
    nothing and extension codes looked up past copyreg's cache."""

    def __init__(self, file: io.BytesIO, run: _Run) -> None:
        super().__init__(file)
        self._run = run

    def find_class(self, module: str, name: str) -> object:
        spelled = f"{module}.{name}"
        if self.proto < 3 and self.fix_imports:  # type: ignore[attr-defined]
            if (module, name) in _compat_pickle.NAME_MAPPING:
                module, name = _compat_pickle.NAME_MAPPING[module, name]
            elif module in _compat_pickle.IMPORT_MAPPING:
                module = _compat_pickle.IMPORT_MAPPING[module]
        return self._run.imports(spelled, f"{module}.{name}")

    def persistent_load(self, pid: object) -> object:
        self._run.persistent(pid)
        return super().persistent_load(pid)

    def get_extension(self, code: int) -> None:
        key = copyreg._inverted_registry.get(code)  # type: ignore[attr-defined]
        if not key:
            if code <= 0:
                raise pickle.UnpicklingError("EXT specifies code <= 0")
            raise ValueError(f"unregistered extension code {code}")
        self._run.report.ext[code] = None
        self.append(self.find_class(*key))  # type: ignore[attr-defined]


class _WholeStream(io.BytesIO):
    """A stream that offers all its bytes at once, as pickle.loads reads a bytes argument: the C
    unpickler takes all that peek returns into its buffer and never reads past it, so frames and
    reads that straddle them behave as they do on bytes."""

    def peek(self, size: int = 0) -> bytes:
        return self.getvalue()[self.tell() :]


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
