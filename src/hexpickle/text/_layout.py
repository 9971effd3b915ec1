"""Hex text as decode reads it: its layout, decode's messages for text that is not hex text, and
the bytes of a text by decode's own hex stage."""

from __future__ import annotations

import re
from dataclasses import dataclass

# The messages of hexpickle.text.hex.decode for text that is not hex text, from its hex stage.
from hexpickle.text._unhex import INVALID_CHARACTERS as INVALID_CHARACTERS
from hexpickle.text._unhex import ODD_LENGTH as ODD_LENGTH
from hexpickle.text._unhex import unhex

NOT_HEX_DIGIT = re.compile(rb"[^0-9a-fA-F]")


@dataclass(frozen=True)
class LayoutFault:
    """Why a text is not hex text: decode's message, with the position of the first bad byte;
    and where the first byte that is not a hex digit is, if there is one (a text of odd length
    may have none)."""

    message: str
    first_bad: int | None


def layout_fault(text: str | bytes | bytearray) -> LayoutFault | None:
    """Why text is not hex text (non-empty, of even length, hex digits only), or None if it is.

    The text is read once, up to its first bad byte: finding that a text is not hex text never
    takes longer than finding that one of the same length is."""
    raw = _raw(text)
    if not raw:
        return LayoutFault("empty: hex text has at least one pair of digits", None)
    bad = NOT_HEX_DIGIT.search(raw)
    first_bad = None if bad is None else bad.start()
    if len(raw) % 2:
        return LayoutFault(ODD_LENGTH, first_bad)
    if bad is not None:
        return LayoutFault(
            f"{INVALID_CHARACTERS} (the first at byte {first_bad}: {bad.group()!r})", first_bad
        )
    return None


def layout_error(text: str | bytes | bytearray) -> str | None:
    """Why text is not hex text, as layout_fault's message, or None if it is."""
    fault = layout_fault(text)
    return None if fault is None else fault.message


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
