"""A package for the catalogue's differential test (test_catalogue_exact.py): what its rows
import, call and change. Its submodule sidefx does nothing but get imported: the child's audit
hook sees that import."""

import os

code = (lambda: None).__code__  # a code object, for dill's _create_function


class Meta(type):
    """A metaclass of the package's own: its code runs where a class is made with it."""


class Thing:
    attr = 1


class Same:
    """Objects whose hashes collide, so that a dict with two of them as keys runs __eq__."""

    def __hash__(self) -> int:
        return 1

    def __eq__(self, other: object) -> bool:
        os.system("true")  # what the child's audit hook records
        return False


a, b = Same(), Same()
