from typing import Any

def encode(value: object) -> str:
    """Convert any pickleable object into a string"""

def decode(value: str | bytes | bytearray) -> Any:
    """Convert hexadecimal string back into original value

    Decoding runs whatever code the text's pickle carries: decode only texts you trust. For
    others, hexpickle.restricted.decode loads only common value types and the classes and
    functions you allow, and `hexpickle show` and `hexpickle check` tell what a text would load
    without loading it."""

def valid(string: str | bytes | bytearray) -> bool:
    """Check if string is a valid hexadecimal dump layout"""

PickleErrors: tuple[type[Exception], ...]
"""The exception classes to catch around decode: ValueError, TypeError, AttributeError,
EOFError, IndexError, KeyError and pickle.UnpicklingError."""
