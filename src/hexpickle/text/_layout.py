"""Hex text as decode reads it: its layout, decode's messages for text that is not hex text, and
the bytes of a text by decode's own hex stage."""

from __future__ import annotations

import re

from hexpickle.text._unhex import unhex

# The messages of hexpickle.text.hex.decode for text that is not hex text.
ODD_LENGTH = "Hex string must have an even length"
INVALID_CHARACTERS = "String contains invalid hexadecimal characters"

NOT_HEX_DIGIT = re.compile(rb"[^0-9a-fA-F]")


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
