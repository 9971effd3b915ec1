"""The unpickler that decode runs, for the package's helpers that read pickles without trusting them.

decode hands its bytes to dill.loads, which reads them with dill's Unpickler: the C
pickle.Unpickler over an io.BytesIO, whose find_class first applies three rules of dill's. The
dry run of hexpickle.describe and the allow-list of hexpickle.restricted read pickles with that
same C code, so that they follow exactly the course that decode follows and see the names that it
imports. They differ from decode's unpickler in find_class alone: nothing of copyreg's or any
other module's state is swapped, even for a moment.
"""

from __future__ import annotations

import _compat_pickle
import types

# What dill's find_class makes of two names before any import: the decoding program's __main__
# namespace (a dict), and type(None), which Python 2 kept in __builtin__.
DILL_MAIN = ("__builtin__", "__main__")
DILL_NONE_TYPE = ("__builtin__", "NoneType")
MAIN_NAMESPACE = "__main__.__dict__"


class Dill:
    """dill's helpers that its pickles call, and its loaders, by the names find_class gets: the
    one table of their spellings."""

    CREATE_FUNCTION = "dill._dill._create_function"
    CREATE_TYPE = "dill._dill._create_type"
    CREATE_CODE = "dill._dill._create_code"
    CREATE_NAMEDTUPLE = "dill._dill._create_namedtuple"
    CREATE_CELL = "dill._dill._create_cell"
    CREATE_LOCK = "dill._dill._create_lock"
    CREATE_RLOCK = "dill._dill._create_rlock"
    LOAD_TYPE = "dill._dill._load_type"
    EVAL_REPR = "dill._dill._eval_repr"
    GETATTR = "dill._dill._getattr"  # evaluates text: a method of dict by its repr, in its pickles
    GET_ATTR = "dill._dill._get_attr"  # getattr by name
    SETATTR = "dill._dill._setattr"
    DELATTR = "dill._dill._delattr"
    IMPORT_MODULE = "dill._dill._import_module"
    LOADS = ("dill.loads", "dill._dill.loads")
    LOAD = ("dill.load", "dill._dill.load")
    UNPICKLER = ("dill.Unpickler", "dill._dill.Unpickler")


# The tables of Python 2 names that the C unpickler holds, as _pickle took them from
# _compat_pickle when it was imported.
_NAME_MAPPING = _compat_pickle.NAME_MAPPING
_IMPORT_MAPPING = _compat_pickle.IMPORT_MAPPING

# Below this protocol, find_class renames Python 2's names (the loaders' fix_imports, which
# decode's and the loaders that a text can reach leave on).
RENAMING_BELOW = 3


def unpickler_name(module: str, name: str, protocol: int) -> str:
    """ "module.name" as the unpickler's find_class imports it at the protocol that the load has
    reached: from protocol 3 on as spelled, below it after the renames of Python 2 names
    (commands.getoutput is subprocess.getoutput, __builtin__ is builtins). The one statement of
    these rules, which imports and asks nothing: describe and restricted name globals by it."""
    if protocol < RENAMING_BELOW:
        renamed = _NAME_MAPPING.get((module, name))
        if renamed is not None:
            return ".".join(renamed)
        module = _IMPORT_MAPPING.get(module, module)
    return f"{module}.{name}"


def decode_name(module: str, name: str, protocol: int) -> str:
    """The name that dill's find_class resolves (module, name) to at protocol: dill's own rules,
    then unpickler_name."""
    if module == "__builtin__" or module == "dill.dill":  # the only modules dill's rules name
        renamed = dill_renamed(module, name)
        if renamed is not None:
            return renamed
        module = dill_module(module)
    return unpickler_name(module, name, protocol)


class _WouldImport(Exception):
    """Carries the name of the module that find_class has decided to import."""


def _would_import(name: str, *_: object) -> None:
    raise _WouldImport(name)


def _ask(find_class: types.MethodDescriptorType, unpickler: object, module: str, name: str) -> object:
    return find_class(unpickler, module, name)


# The C find_class imports through the __import__ of the builtins of the Python frame that calls
# it. Called from this copy of _ask, whose builtins hold only _would_import, it gets as far as the
# import, with its audit event and its renames done, and stops there with the module's name.
_ask_without_importing = types.FunctionType(
    _ask.__code__, {"__builtins__": {"__import__": _would_import}}, "_ask_without_importing"
)


def _module_to_import(
    find_class: types.MethodDescriptorType, unpickler: object, module: str, name: str
) -> str:
    try:
        _ask_without_importing(find_class, unpickler, module, name)
    except _WouldImport as asked:
        return str(asked.args[0])
    raise AssertionError("find_class returned without importing")


def name_in_load(find_class: types.MethodDescriptorType, unpickler: object, module: str, name: str) -> str:
    """decode_name at the protocol that unpickler's load has reached, which its find_class (the
    C Unpickler's own, unbound) tells, as it would import (module, name) there: for a load under
    way alone, whose audit hooks hear the find_class event of the question as the load's own."""
    asked = dill_module(module)
    if (module, name) in (DILL_MAIN, DILL_NONE_TYPE) or not may_rename(asked, name):
        return decode_name(module, name, 0)  # the same at any protocol
    if _module_to_import(find_class, unpickler, asked, name) != asked:
        return decode_name(module, name, 0)
    # The module kept: some renames keep it (itertools.izip_longest is itertools.zip_longest),
    # and whether the load renames at all a module that is always renamed tells.
    below = _module_to_import(find_class, unpickler, "copy_reg", name) == "copyreg"
    return decode_name(module, name, 0 if below else RENAMING_BELOW)


def dill_renamed(module: str, name: str) -> str | None:
    """What dill's find_class hands back for (module, name) without importing anything, by the
    name describe and restricted know it by: the decoding program's __main__ namespace, or
    type(None); None for any other name, which it imports."""
    if module == "__builtin__":  # where dill's rules and Python 2's names meet
        if (module, name) == DILL_MAIN:
            return MAIN_NAMESPACE
        if (module, name) == DILL_NONE_TYPE:
            return "types.NoneType"
    return None


def may_rename(module: str, name: str) -> bool:
    """Whether find_class may import another name than (module, name), by dill's rules or as a
    Python 2 name (renamed below protocol 3)."""
    return (
        module in _IMPORT_MAPPING or (module, name) in _NAME_MAPPING or module in ("__builtin__", "dill.dill")
    )


def dill_module(module: str) -> str:
    """The module that dill's find_class imports from for module: its own under its old name
    (dill.dill, before 0.3, kept for old pickles) is dill._dill."""
    return "dill._dill" if module == "dill.dill" else module
