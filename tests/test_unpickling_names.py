"""The rename rules that describe and restricted name globals by (hexpickle._unpickling's
decode_name and unpickler_name), which ask no unpickler: against the real find_class of dill's
and pickle's unpicklers, at each protocol, in a fresh interpreter that imports what they import.
And describe's reading of a Python 2 name where the protocol that the load has reached decides
what it imports, against decode's."""

import _compat_pickle
import pickle
import struct

import oracle
import pytest

from hexpickle.describe import Reason, Why, describe_pickle

pytestmark = pytest.mark.python

# Every Python 2 name that find_class renames, every module it renames (by its __name__, which
# tells the module imported), dill's own rules, and names that no rule touches.
NAMES = sorted(_compat_pickle.NAME_MAPPING) + [
    (module, "__name__") for module in sorted(_compat_pickle.IMPORT_MAPPING)
]
NAMES += [("__builtin__", "__main__"), ("__builtin__", "NoneType"), ("dill.dill", "_load_type")]
NAMES += [("builtins", "len"), ("itertools", "zip_longest"), ("dill._dill", "_create_cell")]


def test_the_rules_name_what_find_class_imports_at_every_protocol(run_python):
    printed = run_python(
        f"""
        import io, pickle, pkgutil
        import dill
        from hexpickle._unpickling import decode_name, unpickler_name

        def real(unpickler, module, name):
            try:
                return unpickler.find_class(module, name)
            except Exception:
                return "<fails>"

        def named(name):
            try:
                return pkgutil.resolve_name(name)
            except Exception:
                return "<fails>"

        wrong = []
        for protocol in range({pickle.HIGHEST_PROTOCOL + 1}):
            data = (bytes([0x80, protocol]) if protocol else b"") + b"N."
            for unpickler, rules in (
                (dill.Unpickler(io.BytesIO(data)), decode_name),
                (pickle.Unpickler(io.BytesIO(data)), unpickler_name),
            ):
                unpickler.load()  # which leaves it at the protocol
                for module, name in {NAMES!r}:
                    found, ours = real(unpickler, module, name), rules(module, name, protocol)
                    if not (found is named(ours) or (type(found) is str and found == named(ours))):
                        wrong.append((protocol, type(unpickler).__module__, module, name, ours))
        print(wrong)
        """
    )
    assert printed == "[]\n", printed


def _proto(protocol: int) -> bytes:
    return pickle.PROTO + bytes([protocol])


_G, _T = oracle.stack_global, oracle.text_global
_SERVER = _T("SocketServer", "TCPServer")  # socketserver.TCPServer below protocol 3

# Python 2 names where the protocol in force decides what decode imports, and the bytes hold
# PROTO opcodes on both sides of 3 (or bytes that look like one): in the outer pickle, and in an
# inner one that pickle.loads reads from memory or pickle.load from a stream.
SWITCHES = {
    "switch-up": _proto(2)
    + _T("ConfigParser", "ConfigParser")
    + b"0"
    + _proto(4)
    + _T("cookielib", "CookieJar")
    + b".",
    "switch-down": _proto(4) + _G("colorsys", "rgb_to_hsv") + b"0" + _proto(2) + _SERVER + b".",
    "a-string-that-looks-like-a-switch": _proto(2) + oracle.unicode("\x80\x04") + b"0" + _SERVER + b".",
    "inner-switch": _proto(4)
    + _G("pickle", "loads")
    + oracle.binbytes(_proto(4) + _G("colorsys", "rgb_to_hsv") + b"0" + _proto(2) + _SERVER + b".")
    + b"\x85R.",
    "inner-switch-from-a-stream": _proto(4)
    + _G("pickle", "load")
    + _G("io", "BytesIO")
    + oracle.binbytes(_proto(3) + _G("colorsys", "rgb_to_hsv") + b"0" + _proto(1) + _SERVER + b".")
    + b"\x85R\x85R.",
}


def test_a_switch_of_protocol_names_what_decode_imports():
    for data in SWITCHES.values():
        assert describe_pickle(data).complete, describe_pickle(data)
    allowed = oracle.allowed_names(SWITCHES)
    assert oracle.check(SWITCHES, allowed, oracle.importable_modules(allowed, SWITCHES)) == []


def test_a_python_2_name_at_a_protocol_that_nothing_tells_stops_the_reading():
    # An inner pickle read from memory, whose frame a read runs past (as only a stream reading
    # drops bytes there, the pass over the opcodes reads it otherwise), with PROTO opcodes on
    # both sides of 3: decode imports socketserver; describe cannot tell which name it imports.
    inner = _proto(4) + pickle.FRAME + struct.pack("<Q", 3) + b"\x8c\x05abcde0" + _proto(2) + _SERVER + b"."
    data = _proto(4) + _G("pickle", "loads") + oracle.binbytes(inner) + b"\x85R."
    (decoded,) = oracle.load_in_child("decode", [(data, [])], 4)
    assert ["import", "socketserver"] in decoded["events"], decoded
    description = describe_pickle(data)
    assert not description.complete, description
    assert description.stopped_because == Reason(Why.PROTOCOL_UNKNOWN, ("SocketServer.TCPServer",))
