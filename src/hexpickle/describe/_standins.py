"""Stand-ins: what find_class hands back in a dry run, recording what the unpickler does to
them instead of doing it."""

from __future__ import annotations

import io
import threading
from typing import Any, Protocol

from hexpickle.describe._names import _is_machinery
from hexpickle.describe._records import Act, Made
from hexpickle.describe._render import _cut_middle


class Reading(Protocol):
    """What stand-ins hand what the unpickler does to them to: the reading they were made for
    (_run._Run), which records it."""

    @property
    def report(self) -> Any: ...
    def call(self, target: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any: ...
    def setitem(self, target: Any, key: Any, value: Any) -> None: ...
    def hashed(self, target: Any) -> int: ...
    def attribute(self, owner: Any, name: str, call_result: bool = False) -> Any: ...
    def new(self, cls: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any: ...


# Dotted names longer than this are not followed by name: a call of what they name is unfollowed,
# by its label.
NAME_WIDTH = 300


class _State:
    """What a stand-in stands for."""

    # Made for every global and call, so made cheaply: what starts the same for all is the
    # class's.
    modelled: str | None = None
    runs_code: bool | None = None  # whether it is eval or a relative: found at its first call
    machinery: bool | None = None  # see is_machinery
    owner: _State | None = None  # for an attribute: whose
    attribute: str | None = None
    # For a class or function that dill rebuilt from the pickle: the call that made it.
    code_from: str | None = None
    # For an io.BytesIO: the stream itself, and whether anything else was done to it (then its
    # position is not known).
    stream: io.BytesIO | None = None
    tainted = False
    # For an unpickler, and its load method: how it reads, and the stream it reads from; and the
    # unpickler that its loads share (its memo lives on across them).
    loader: tuple[str, _State] | None = None
    unpickler: Any = None
    new_of: str | None = None  # for an object that a class's __new__ made: the class
    # The act that the last change of it recorded: a pickle may set a million items of one object.
    last_change: Act | None = None
    # For a class that dill rebuilt: whether its __new__ is object's (no __new__ of its own, no
    # base but object).
    plain_new = False
    rebuilt_class = False  # a class that dill rebuilt from the pickle

    def __init__(
        self,
        run: Reading,
        label: str,
        name: str | None = None,
        made: Made = Made.GLOBAL,
        owner: _State | None = None,
    ) -> None:
        self.run = run
        self.label = label if len(label) <= 60 else _cut_middle(label, 60)
        # Its dotted name, for a global or what getattr or an import reached, and the modelled
        # callable that it is (by name, or by what the name is bound to in this process).
        self.name = name if name is None or len(name) <= NAME_WIDTH else None
        if self.name is not None:
            self.modelled = run.report.modelled(self.name)
        self.made = made
        if owner is not None:
            self.owner = owner
            self.attribute = label.rpartition(".")[2]
            self.code_from = owner.code_from
            if self.attribute == "load":
                self.loader = owner.loader

    def is_machinery(self) -> bool:
        """Whether it is what the unpickler reads by (copyreg's registries, pickle's and dill's
        internals, ...): found once, as a name's meaning does not change."""
        if self.machinery is None:
            self.machinery = _is_machinery(self.name)
        return self.machinery

    def whose(self) -> str:
        """What runs when this is called, as unfollowed lists it."""
        if self.code_from is not None:
            return f"code from the pickle: {self.code_from}"
        return self.name or self.label


class _Acts:
    """What the unpickler can do to a stand-in, recorded instead of done."""

    _standin: _State

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._standin.run.call(self, args, kwargs)

    def __setitem__(self, key: Any, value: Any) -> None:
        self._standin.run.setitem(self, key, value)

    def __hash__(self) -> int:
        return self._standin.run.hashed(self)

    def __repr__(self) -> str:
        return self._standin.label


def _asked(name: str) -> property:
    """A method that the unpickler asks a stand-in class for."""
    return property(lambda cls: cls._standin.run.attribute(cls, name))


class _StandInType(_Acts, type):
    """The class of stand-ins that are classes: NEWOBJ takes only a class."""

    # The methods that the unpickler asks for (see _StandIn.__getattr__), and no others: with a
    # __getattr__ here, every attribute of every stand-in class would be looked up the slow way.
    __setstate__ = _asked("__setstate__")
    extend = _asked("extend")
    append = _asked("append")
    add = _asked("add")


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

    def __getattr__(self, name: str) -> Any:
        # The unpickler asks for __setstate__ (BUILD), extend or append (APPEND, APPENDS) and add
        # (ADDITEMS). Other special names are missing, as on most objects: __getinitargs__ for
        # one, so that OBJ and INST without arguments call __new__ as they do on a plain class.
        if name == "_standin" or (name.startswith("__") and name != "__setstate__"):
            raise AttributeError(name)
        return self._standin.run.attribute(self, name)


_STAND_INS = (_StandIn, _StandInType)  # a tuple: isinstance of a union builds the union each time


def _state(value: object) -> _State | None:
    return value._standin if isinstance(value, _STAND_INS) else None


def give_back(classes: list[Any]) -> None:
    """Stand-in classes back to this thread's pool, standing for nothing."""
    kept = pool.classes
    for cls in classes[: max(0, _POOLED - len(kept))]:
        cls._standin = None
        kept.append(cls)


_POOLED = 256


class _Pool(threading.local):
    """This thread's pool of stand-in classes of descriptions that have ended, to stand in
    again: making a class costs more than all else that a small pickle's reading does."""

    def __init__(self) -> None:
        self.classes: list[Any] = []


pool = _Pool()
