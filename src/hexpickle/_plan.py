"""What a pickle's load would ask for and act on, read from its opcodes before anything is loaded.

hexpickle.text._unhex.plan runs a pass in C++ over the opcodes, with the unpickler's stack, marks
and memo, and hands back plain tuples; this module gives them names. Each object the load would
put on its stack is described by a tuple whose first item is its Made kind (see plan's help).
"""

from __future__ import annotations

import enum
from typing import Any, NamedTuple

# Shape is the pass told by its plan's shape (stop, largest_memo, dropped, shape), which the
# policy's judgement is remembered by: a struct sequence that the C++ side makes, read by name.
from hexpickle.text._unhex import Shape as Shape
from hexpickle.text._unhex import plan as _plan
from hexpickle.text._unhex import shape as shape


class Made(enum.IntEnum):
    """How an object on the unpickler's stack comes to be (the first item of a description)."""

    UNKNOWN = 0
    LITERAL = 1  # a number, string, bytes, None or bool of the text
    TUPLE = 2  # containers that the text builds and fills with its own opcodes
    LIST = 3
    DICT = 4
    SET = 5
    FROZENSET = 6
    GLOBAL = 7  # what find_class hands out, by occurrence
    CALL = 8  # what REDUCE returns
    NEW = 9  # what NEWOBJ, NEWOBJ_EX, INST or OBJ makes


# Containers and literals: what the text makes with its own opcodes, which runs no code.
TEXT_MADE = frozenset({Made.LITERAL, Made.TUPLE, Made.LIST, Made.DICT, Made.SET, Made.FROZENSET})


class Role(enum.IntFlag):
    """What the text does with a global it asks for."""

    CALLED = 1  # the callable of REDUCE
    INSTANCE = 2  # the class of INST or OBJ: called on the arguments, or its __new__ without
    NEW_CLASS = 4  # the class of NEWOBJ or NEWOBJ_EX, whose __new__ is called on it
    TARGET = 8  # what BUILD, SETITEM(S), APPEND(S) or ADDITEMS act on
    VALUE = 16  # an argument, an item, a state or the result


class Stop(enum.IntEnum):
    """Why the pass ended."""

    END = 0  # the load ends there: STOP, or a failure of the load itself
    EXTENSION = 1  # an extension code (EXT1, EXT2, EXT4)
    PERSISTENT_ID = 2  # a persistent id (PERSID, BINPERSID)
    BUFFER = 3  # an out-of-band buffer (NEXT_BUFFER)
    MEMO = 4  # a PUT past the memo limit it was given
    AFTER_STATE = 5  # an object acted on after BUILD set its state
    DEEP = 6  # tuples nested past the depth limit it was given
    TRUNCATED = 7  # a length past the end of the input
    HEAVY = 8  # a tuple, a hashed key or a call's arguments reaching more objects than allowed


class Occurrence(NamedTuple):
    """A global that the load asks find_class for: module and name as the text spells them
    (None where they are not strings of the text), the roles the text gives it, and the
    protocol in force there. (The plan holds each as a plain tuple of these four.)"""

    module: str | None
    name: str | None
    roles: int
    protocol: int


class Plan(NamedTuple):
    stop: int  # a Stop
    end: int  # the offset just past the last opcode read
    largest_memo: int  # the largest index a PUT names, -1 for none
    dropped: bool  # a read dropped the rest of a frame, as only a stream unpickler does
    globals: tuple[tuple[str | None, str | None, int, int], ...]  # each an Occurrence's fields
    # (opcode, description) of each object not made by the text that the text acts on
    targets: tuple[tuple[int, tuple[Any, ...]], ...]
    # (opcode, description) of each NEWOBJ, NEWOBJ_EX, INST, OBJ, and REDUCE of no global
    calls: tuple[tuple[int, tuple[Any, ...]], ...]
    # what each call's arguments weigh, as the pass weighs them: what hashing them all would walk
    weights: tuple[int, ...]
    # (description of the object, of the state, whether another record took the state in
    # before) of each BUILD on an object the text did not make itself; a dict state of the
    # text's is described as (Made.DICT, count, entries, (key, value, ...)) by its first entries,
    # each number written as text by its value too
    states: tuple[tuple[tuple[Any, ...], tuple[Any, ...], bool], ...]


_make_plan = tuple.__new__


def plan(data: bytes, allowance: int, depth_limit: int) -> Plan:
    """The plan of the pickle bytes data; the pass stops at a PUT past allowance, at a tuple, a
    hashed key or a call's arguments that reach more objects than allowance (each reference
    counted), and at tuples nested deeper than depth_limit."""
    return _make_plan(Plan, _plan(data, allowance, depth_limit))
