from collections.abc import Buffer
from typing import Any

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

def plan(data: Buffer, memo_limit: int, depth_limit: int) -> tuple[Any, ...]:
    """What a pickle's load would ask for and act on, read from its opcodes without loading it"""

def shape(data: Buffer, memo_limit: int, depth_limit: int) -> tuple[int, int, bool, bytes]:
    """The plan's shape: bytes that hold all of it that a restricted loader judges"""
