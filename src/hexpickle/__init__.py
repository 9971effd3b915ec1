"""Any object that dill can pickle, as lower-case hex text, and back.

The codec lives in the extension module :mod:`hexpickle.text.hex`; :mod:`hexpickle.describe`
tells what a text would import and call, without unpickling it.
"""

__version__ = "0.2.0"


def kernel_set() -> str:
    """The name of the hex kernel set that encode, decode and valid run on this CPU.

    One of "avx512vbmi", "avx512", "avx2", "sse2", "neon" and "scalar" (the portable set): the
    best set that the build holds and the CPU runs, chosen once. `hexpickle --version` and the
    header of `hexpickle bench` name it too.
    """
    # Imported here, so that importing the package loads no extension module.
    from hexpickle.text._unhex import kernel_set as running

    return running()
