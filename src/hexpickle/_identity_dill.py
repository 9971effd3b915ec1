"""A stand-in for dill whose dumps and loads hand back their argument.

With it in ``sys.modules["dill"]``, ``encode(data)`` is ``data.hex()`` and ``decode(text)`` is
``bytes.fromhex(text)``: the hex stage alone, for the benchmark, the tests and the fuzzer.
"""

import types


def identity_dill() -> types.ModuleType:
    module = types.ModuleType("dill")
    module.dumps = lambda value: value  # type: ignore[attr-defined]
    module.loads = lambda data: data  # type: ignore[attr-defined]
    return module
