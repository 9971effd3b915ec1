"""HexPickleType: an SQLAlchemy column type that keeps any object as hex text and loads it with
hexpickle.restricted.decode, so that a row changed behind the app's back cannot run code.

    from hexpickle.sqlalchemy import HexPickleType

    state: Mapped[Session] = mapped_column(HexPickleType(allow=[Session]))

Install with `pip install 'hexpickle[sqlalchemy]'`.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

from sqlalchemy.engine import Dialect
from sqlalchemy.ext.mutable import Mutable
from sqlalchemy.sql.base import SchemaEventTarget
from sqlalchemy.types import Text, TypeDecorator

from hexpickle._stored import RefusedValue, allowed_names, load
from hexpickle.text.hex import encode

__all__ = ["HexPickleType", "RefusedValue"]


class HexPickleType(TypeDecorator[Any]):
    """A TEXT column of any object that dill pickles, as hexpickle.text.hex.encode writes it.

    Values are written with hex.encode and read with hexpickle.restricted.decode, which loads
    the standard library's value types and what `allow` names ("module.qualname" strings,
    classes, functions) and refuses the rest before importing or running it: a refused row raises
    RefusedValue (a ForbiddenGlobal) naming the column and what it asked for. None is NULL. As
    PickleType, it tracks changes inside a value only through sqlalchemy.ext.mutable
    (MutableDict.as_mutable(HexPickleType(...))).
    """

    impl = Text
    cache_ok = True

    def __init__(self, allow: Iterable[str | Any] = ()) -> None:
        super().__init__()
        # By name: hashable for SQLAlchemy's cache key, and what repr (and so Alembic) writes.
        self.allow = allowed_names(allow)
        # The columns this type is attached to, shared with its copies (the dialect's copy that
        # reads rows, a mixin's column copied into each model), for naming a refused row.
        self._columns: list[Any] = []

    def _set_parent(self, parent: SchemaEventTarget, outer: bool = False, **kw: Any) -> None:
        super()._set_parent(parent, outer=outer, **kw)
        self._columns.append(parent)

    def _column_name(self) -> str:
        names = []
        for column in self._columns:
            table = getattr(column, "table", None)
            name = f"{table.name}.{column.name}" if table is not None else str(column.name)
            if name not in names:
                names.append(name)
        return " or ".join(names) or "a HexPickleType column"

    def process_bind_param(self, value: Any, dialect: Dialect) -> str | None:
        if value is None:
            return None
        # sqlalchemy.ext.mutable's MutableDict, MutableList and MutableSet are stored as the plain
        # container they track: the row then loads without allowing SQLAlchemy's classes, and
        # as_mutable wraps the loaded container again.
        if isinstance(value, Mutable):
            for container in (dict, list, set):
                if isinstance(value, container):
                    return encode(container(value))
        return encode(value)

    def result_processor(self, dialect: Dialect, coltype: object) -> Callable[[Any], Any]:
        # As PickleType: one function a row, not TypeDecorator's around process_result_value.
        impl = self.impl_instance.result_processor(dialect, coltype)
        allow, column = self.allow, self._column_name

        def process(value: Any) -> Any:
            if impl is not None:
                value = impl(value)
            return None if value is None else load(value, allow, column)

        return process

    def __repr__(self) -> str:
        # What Alembic's autogenerate writes into a migration.
        return f"HexPickleType(allow={list(self.allow)!r})" if self.allow else "HexPickleType()"
