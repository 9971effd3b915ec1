def unhex(value: str | bytes | bytearray) -> bytes:
    """Convert hexadecimal text into the bytes it stands for"""
