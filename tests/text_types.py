"""The argument types that decode and valid accept, for tests of both."""


class Text(str):
    pass


class Data(bytes):
    pass


class Buffer(bytearray):
    pass


def as_types(text):
    """The same text as each type decode and valid accept: str, bytes, bytearray and subclasses."""
    raw = text.encode()
    return [text, Text(text), raw, Data(raw), bytearray(raw), Buffer(raw)]
