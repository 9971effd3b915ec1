"""The records that the dry run's modules hand each other and that a description holds: enums
and named tuples, never sentences. Their text is made in _render alone (and by the command)."""

from __future__ import annotations

import enum
from typing import NamedTuple


class Kind(enum.Enum):
    """What an effect is."""

    CALL = enum.auto()  # a call of an imported object, of what one returned, or of a method
    BUILD = enum.auto()  # BUILD's call of __setstate__
    NEW = enum.auto()  # a class's __new__ (NEWOBJ, copyreg's helpers)
    SETITEM = enum.auto()  # an item assignment (SETITEM(S) on a stand-in)
    HASH = enum.auto()  # a stand-in used as a dict key or set item
    PERSISTENT_LOAD = enum.auto()  # a persistent id handed to the unpickler
    NOTE = enum.auto()  # the reading's own note: see Effect.reason


class Made(enum.Enum):
    """How the object that a stand-in stands for was made."""

    # Hashed by identity, in C (each member is the one object of its value): enum's own
    # __hash__ is Python code, and a pickle may record a million changes.
    __hash__ = object.__hash__

    GLOBAL = enum.auto()  # imported by find_class, or reached from a global by attribute
    NEW = enum.auto()  # by a class's __new__
    CALL = enum.auto()  # returned by a call that this reading does not follow
    VALUE = enum.auto()  # built by this load: a value of the default set, a stream, code from the pickle


class Act(enum.Enum):
    """What the pickle does to an object that this load did not make."""

    __hash__ = object.__hash__  # as Made's

    SET_ITEM = enum.auto()  # an item assignment, also into a module's namespace
    SET_STATE = enum.auto()  # BUILD: __setstate__, or its state written into __dict__
    ADD_ITEMS = enum.auto()  # extend, append or add (APPEND(S), ADDITEMS)
    SET_ATTRIBUTE = enum.auto()  # setattr or delattr, builtins' or dill's


class Change(NamedTuple):
    """A change of something that this load did not make."""

    made: Made  #: how what is changed was made
    what: str  #: what is changed: the global's name, the class whose __new__ made it, the call
    act: Act


#: TooLarge.name of a memo index past the text's allowance.
MEMO = "memo"
#: TooLarge.name of a tuple, key or call's arguments that reach past it (each reference counted).
REACH = "reach"


class TooLarge(NamedTuple):
    """Something the pickle asks for that would take more than the text's size allows."""

    #: the default-set constructor that would build it, or MEMO or REACH
    name: str
    #: the limits' own reason (hexpickle._policy's, worded as restricted loading words it)
    why: str


class Why(enum.Enum):
    """Why a reading cannot follow further, or what a note of the reading's says. Each has its
    sentence in _render, into which a Reason's names go in order."""

    BUDGET = enum.auto()  # (the part of the budget)
    TOO_MUCH = enum.auto()  # (TooLarge.name, TooLarge.why)
    REFUSED_AT_THE_CALL = enum.auto()  # (the constructor, why its guard refuses this call)
    EXTENSION_READING_FAILS = enum.auto()  # (the error)
    COMPUTED_NAME = enum.auto()  # ()
    SETS_ITEM_OF_MACHINERY = enum.auto()  # (what is changed)
    RUNS_CODE = enum.auto()  # (the callable)
    IS_MACHINERY = enum.auto()  # (the callable)
    HANDED_A_PICKLE = enum.auto()  # (the callable)
    HANDED_MACHINERY = enum.auto()  # (the callable, what it is handed)
    HANDED_A_LOADER = enum.auto()  # (the callable, the loader)
    CHANGES_MACHINERY = enum.auto()  # (the setter, what it changes)
    CHANGES_A_BUILT_VALUE = enum.auto()  # (the setter)
    LOADER_GIVEN_KEYWORDS = enum.auto()  # (the loader)
    UNREADABLE_FROMLIST = enum.auto()  # (the import function)
    LOADS_THE_UNKNOWN = enum.auto()  # (the loader)
    INNER_TOO_DEEP = enum.auto()  # ()
    INNER_RAN_OUT = enum.auto()  # ("memory" or "stack")
    INNER_FAILS_BY_STAND_INS = enum.auto()  # ()
    RAN_OUT = enum.auto()  # ("memory" or "stack")
    STAND_INS_ERROR = enum.auto()  # ()
    OWN_FAULT = enum.auto()  # (the fault)
    # Notes that do not end the reading:
    LOADER_REFUSES = enum.auto()  # (the loader's error): hex text that a loader refuses unread
    INNER_FAILS = enum.auto()  # (the byte, the error): where an inner pickle fails
    # Why a reading stops, again:
    PROTOCOL_UNKNOWN = enum.auto()  # (the global): a Python 2 name at a protocol not known


class Reason(NamedTuple):
    """Why a reading stops, or a note: what kind, and the names (or error text) it is about."""

    why: Why
    names: tuple[str, ...] = ()
