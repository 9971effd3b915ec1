"""The unpickler that decode runs, for the package's helpers that read pickles without trusting them.

decode hands its bytes to dill.loads, which reads them with dill's Unpickler: the C
pickle.Unpickler over an io.BytesIO, whose find_class first applies three rules of dill's. The
dry run of hexpickle.describe and the allow-list of hexpickle.restricted read pickles with that
same C code, so that they follow exactly the course that decode follows and see the names that it
imports. They differ from decode's unpickler in find_class alone, and in one cache: see
private_unpickler.
"""

from __future__ import annotations

import _compat_pickle
import copyreg
import importlib.util
import threading
import types
from typing import Any

# What dill's find_class makes of two names before any import: the decoding program's __main__
# namespace (a dict), and type(None), which Python 2 kept in __builtin__.
DILL_MAIN = ("__builtin__", "__main__")
DILL_NONE_TYPE = ("__builtin__", "NoneType")
MAIN_NAMESPACE = "__main__.__dict__"


def private_unpickler() -> tuple[Any, dict[int, object], type[Exception]]:
    """The C Unpickler class of a private copy of the _pickle module, with its own extension cache.

    Returns the class, the cache and the copy's UnpicklingError. The C unpickler looks an
    extension code up in copyreg._extension_cache before it asks find_class, and keeps what
    find_class returned there. Reading with the process's cache, a dry run would pick up a real
    object that an earlier decode had cached, and leave its stand-ins behind for later decodes;
    an allow-list would never be asked about a cached code. The copy takes the cache that
    copyreg holds while its module is made, so for that moment copyreg's attribute is a fresh
    dict: sys.modules keeps the real copyreg throughout, and the process's unpicklers hold the
    cache itself, not the attribute, so only copyreg.clear_extension_cache could notice.
    """
    spec = importlib.util.find_spec("_pickle")
    assert spec is not None
    assert spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    cache: dict[int, object] = {}
    with _private_copy:
        process_cache = copyreg._extension_cache  # type: ignore[attr-defined]
        copyreg._extension_cache = cache  # type: ignore[attr-defined]
        try:
            spec.loader.exec_module(module)
        finally:
            copyreg._extension_cache = process_cache  # type: ignore[attr-defined]
    return module.Unpickler, cache, module.UnpicklingError


_private_copy = threading.Lock()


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


def imported_name(find_class: types.MethodDescriptorType, unpickler: object, module: str, name: str) -> str:
    """ "module.name" as find_class (the C Unpickler's own, unbound) would import it for unpickler
    at the protocol it has reached: from protocol 3 on as spelled, below it after the renames of
    Python 2 names (commands.getoutput is subprocess.getoutput, __builtin__ is builtins)."""
    renamed = _compat_pickle.NAME_MAPPING.get((module, name))
    if renamed is None and module not in _compat_pickle.IMPORT_MAPPING:
        return f"{module}.{name}"  # no Python 2 name: imported as spelled, at any protocol
    target = _module_to_import(find_class, unpickler, module, name)
    if renamed is None:
        return f"{target}.{name}"
    if target != module:
        return ".".join(renamed)
    # A few renames keep the module (itertools.izip_longest is itertools.zip_longest): whether
    # they apply depends on the protocol, which a module that is always renamed tells.
    if _module_to_import(find_class, unpickler, "copy_reg", name) == "copyreg":
        return ".".join(renamed)
    return f"{module}.{name}"


def decode_name(find_class: types.MethodDescriptorType, unpickler: object, module: str, name: str) -> str:
    """The name that dill's find_class resolves (module, name) to, for unpickler: dill's own rules,
    then imported_name."""
    if module == "__builtin__":  # where dill's rules and Python 2's names meet
        if (module, name) == DILL_MAIN:
            return MAIN_NAMESPACE
        if (module, name) == DILL_NONE_TYPE:
            return "types.NoneType"
    if module == "dill.dill":  # dill's module before 0.3, kept for old pickles
        module = "dill._dill"
    return imported_name(find_class, unpickler, module, name)
