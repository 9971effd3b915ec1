"""What the database integrations share: the allow-list by name, and loading a stored text with
errors that say which column it came from.

Neither SQLAlchemy nor Django is imported here: hexpickle.sqlalchemy and hexpickle.django import
their own library.
"""

from __future__ import annotations

import pickle
from collections.abc import Callable, Iterable
from typing import Any

from hexpickle.restricted import ForbiddenGlobal, decode


class RefusedValue(ForbiddenGlobal):
    """A stored text asked for what its column does not allow. `name` is what it asked for (as
    ForbiddenGlobal's), `column` the column it was read from."""

    def __init__(self, column: str, refused: ForbiddenGlobal) -> None:
        super().__init__(
            refused.name,
            f"{column} holds a value that the column's allow refuses: {refused}; the column loads it "
            f"with {refused.name!r} in its allow (allow only what you would let any row of it run)",
        )
        self.column = column


def allowed_names(allow: Iterable[str | Any]) -> tuple[str, ...]:
    """allow as sorted "module.qualname" names, without repeats: what a column keeps, compares
    and writes into migrations. Classes and functions are named as pickle names them."""
    if isinstance(allow, str):
        raise TypeError("allow takes an iterable of names, classes and functions, not a str")
    names = set()
    for item in allow:
        if isinstance(item, str):
            names.add(item)
            continue
        module, qualname = getattr(item, "__module__", None), getattr(item, "__qualname__", None)
        if not isinstance(module, str) or not isinstance(qualname, str):
            raise TypeError(f"allow takes 'module.qualname' strings, classes and functions, not {item!r}")
        names.add(f"{module}.{qualname}")
    return tuple(sorted(names))


def load(text: str | bytes, allow: tuple[str, ...], column: Callable[[], str]) -> Any:
    """The value that a column's text holds, loaded by restricted.decode with the column's allow.
    A refusal raises RefusedValue; any other failure keeps its type and gets a note naming the
    column. column() gives the column's name, asked for only when a text fails."""
    try:
        return decode(text, allow=allow)
    except ForbiddenGlobal as error:
        raise RefusedValue(column(), error) from error
    except (pickle.UnpicklingError, ValueError) as error:
        error.add_note(f"reading column {column()}")
        raise
