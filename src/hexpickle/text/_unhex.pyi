from collections.abc import Buffer
from typing import Any, Final, final

from _typeshed import structseq

ODD_LENGTH: str
INVALID_CHARACTERS: str

def unhex(value: str | bytes | bytearray) -> bytes:
    """Convert hexadecimal text into the bytes it stands for"""

def kernel_set() -> str:
    """The name of the hex kernel set that this CPU runs"""

def largest_memo_index(data: Buffer) -> int:
    """The largest memo index that the pickle's PUT, BINPUT and LONG_BINPUT opcodes name before its STOP, or -1 for none

    Every opcode of protocols 0 to 5 is read with its argument as CPython's C unpickler reads it,
    from the first byte; the walk also ends at an unknown opcode, at input that ends inside an
    opcode, and at an argument that the unpickler refuses, as the load does. A PUT index too large
    for a 64-bit int counts as 2**63 - 1. Nothing is loaded.
    """  # noqa: E501 (the first line is the module's help text, whole)

def weigh(data: Buffer, allowance: int) -> tuple[int, int]:
    """(stop, largest memo index) of the pass over the pickle's whole load: a PUT past allowance, or a tuple or a call's arguments reaching more objects than allowance, stops it"""  # noqa: E501

def plan(data: Buffer, allowance: int, depth_limit: int) -> tuple[Any, ...]:
    """What a pickle's load would ask for and act on, read from its opcodes without loading it"""

@final
class Shape(structseq[Any], tuple[int, int, bool, bytes]):
    """The pass over a pickle's opcodes, told by its plan's shape: bytes that hold all of the plan that a restricted loader judges, so that texts of one shape are judged once"""  # noqa: E501

    __match_args__: Final = ("stop", "largest_memo", "dropped", "shape")
    @property
    def stop(self) -> int: ...
    @property
    def largest_memo(self) -> int: ...
    @property
    def dropped(self) -> bool: ...
    @property
    def shape(self) -> bytes: ...

def shape(data: Buffer, allowance: int, depth_limit: int) -> Shape:
    """The pass over a pickle's opcodes, told by its plan's shape (a Shape)"""
