def unhex(value: str | bytes | bytearray) -> bytes:
    """Convert hexadecimal text into the bytes it stands for"""

def kernel_set() -> str:
    """The name of the hex kernel set that this CPU runs"""
