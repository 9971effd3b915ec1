"""HexPickleField: a Django model field that keeps any object as hex text and loads it with
hexpickle.restricted.decode, so that a row changed behind the app's back cannot run code.

    from hexpickle.django import HexPickleField

    class Visit(models.Model):
        state = HexPickleField(allow=["myapp.models.Session"])

Install with `pip install 'hexpickle[django]'`.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from django.db import models

from hexpickle._stored import RefusedValue, allowed_names, load
from hexpickle.text.hex import encode

__all__ = ["HexPickleField", "RefusedValue"]

# The lookups that mean something on pickled text: equality of texts, membership, NULL.
LOOKUPS = frozenset({"exact", "in", "isnull"})


class HexPickleField(models.Field):  # type: ignore[misc]  # Django ships no type information
    """A text column of any object that dill pickles, as hexpickle.text.hex.encode writes it.

    Values are written with hex.encode and read with hexpickle.restricted.decode, which loads
    the standard library's value types and what `allow` names ("module.qualname" strings,
    classes, functions) and refuses the rest before importing or running it: a refused row raises
    RefusedValue (a ForbiddenGlobal) naming the field and what it asked for. None is NULL (give
    null=True to allow it). The field is not editable in forms unless editable=True is given.
    Lookups: isnull, and exact and in, which compare the stored text with the text of the values
    given, encoded now. Serializers (dumpdata, loaddata) write and read the stored text.
    """

    description = "Any object, as hex text of its pickle"

    def __init__(self, *args: Any, allow: Iterable[str | Any] = (), **kwargs: Any) -> None:
        self.allow = allowed_names(allow)
        kwargs.setdefault("editable", False)
        super().__init__(*args, **kwargs)

    def deconstruct(self) -> tuple[str, str, list[Any], dict[str, Any]]:
        name, path, args, kwargs = super().deconstruct()
        if self.allow:
            kwargs["allow"] = list(self.allow)
        # Not editable is this field's default, so only editable=True is written out.
        if self.editable:
            kwargs["editable"] = True
        else:
            kwargs.pop("editable", None)
        return name, path, args, kwargs

    def get_internal_type(self) -> str:
        return "TextField"

    def get_prep_value(self, value: Any) -> Any:
        value = super().get_prep_value(value)
        return None if value is None else encode(value)

    def from_db_value(self, value: str | None, expression: Any, connection: Any) -> Any:
        return None if value is None else load(value, self.allow, self.__str__)

    def to_python(self, value: Any) -> Any:
        """What a serializer read: the stored text, loaded; anything else is a loaded value."""
        if isinstance(value, str):
            return load(value, self.allow, self.__str__)
        return value

    def value_from_object(self, obj: models.Model) -> str | None:
        """The stored text of obj's value, as the serializers write it: a value that they would
        otherwise write as it is (a date, a Decimal) would come back as a str."""
        value = super().value_from_object(obj)
        return None if value is None else encode(value)

    def value_to_string(self, obj: models.Model) -> str | None:
        return self.value_from_object(obj)

    def clean(self, value: Any, model_instance: models.Model | None) -> Any:
        # Model.full_clean hands the value itself, which is not text to load.
        self.validate(value, model_instance)
        self.run_validators(value)
        return value

    def get_lookup(self, lookup_name: str) -> Any:
        return super().get_lookup(lookup_name) if lookup_name in LOOKUPS else None
