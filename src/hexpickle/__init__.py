"""Any object that dill can pickle, as lower-case hex text, and back.

The codec lives in the extension module :mod:`hexpickle.text.hex`; :mod:`hexpickle.describe`
tells what a text would import and call, without unpickling it.
"""

__version__ = "0.2.0"
