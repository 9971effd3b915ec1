"""Each modelled callable of describe's catalogue against the real one, on a table of argument
shapes, hostile ones included: the real decode runs each row in a child under audit hooks (see
oracle.py), and what it imported, ran and changed must be in describe's report. A row in a shape
that the model follows must be followed (its callable not among the unfollowed); a row outside
them must be said to be: its callable among the unfollowed, or the reading incomplete.
"""

from pathlib import Path

import dill
import oracle
import pytest
from assembler import Build, Call, Global, NewObj, StackGlobal, program

from hexpickle._policy import parse_repr
from hexpickle.describe import Why, describe_pickle
from hexpickle.describe._catalogue import EXACT_SHAPES
from hexpickle.describe._names import _MODELLED
from hexpickle.describe._run import _Run

pytestmark = pytest.mark.python

APP = str(Path(__file__).with_name("catalogue_app"))
# Objects that exist before the decode, which rows hand to builders and setters.
WATCH = ["logging:_nameToLevel", "colorsys:rgb_to_hsv", "rtapp:Thing"]

G = Global
OBJECT, STR, TYPE = G("builtins", "object"), G("builtins", "str"), G("builtins", "type")
FUNCTION = G("colorsys", "rgb_to_hsv")
INNER = program(G("colorsys", "rgb_to_yiq"))
CODE = dill.dumps((lambda: None).__code__)
FOLLOWED, SAID = True, False  # what a row expects: followed, or said not to be


# The modules of the catalogue's names, longest first: what is left of a name is its attribute.
MODULES = sorted(
    {"dill._dill", "dill", "hexpickle.text.hex", "hexpickle.restricted", "_codecs", "_io", "_pickle"}
    | {"builtins", "collections", "copyreg", "datetime", "decimal", "fractions", "importlib", "io"}
    | {"pickle", "pkgutil", "types", "uuid"},
    key=len,
    reverse=True,
)


def named(name: str) -> Global:
    module = next(module for module in MODULES if name.startswith(module + "."))
    return G(module, name[len(module) + 1 :])


def call(name: str, *args: object) -> bytes:
    return program(Call(named(name), *args))


def stream(data: bytes) -> Call:
    return Call(G("io", "BytesIO"), data)


def loaded_by(name: str) -> Call:
    """name(stream).load(), through getattr."""
    unpickler = Call(named(name), stream(INNER))
    return Call(Call(G("builtins", "getattr"), unpickler, "load"))


# The value types, each on plain values (followed: built for real) and on a global (said: what
# the type reads of the global is the global's own code).
VALUES = {
    "_codecs.encode": ("ab", "latin1"),
    "builtins.bool": (1,),
    "builtins.bytearray": (b"ab",),
    "builtins.bytes": (b"ab",),
    "builtins.complex": (1, 2),
    "builtins.dict": ({"a": 1},),
    "builtins.dict.items": ({"a": 1},),
    "builtins.dict.keys": ({"a": 1},),
    "builtins.dict.values": ({"a": 1},),
    "builtins.float": ("1.5",),
    "builtins.frozenset": ([1],),
    "builtins.int": ("7",),
    "builtins.list": ([1],),
    "builtins.object": (),
    "builtins.range": (3,),
    "builtins.set": ([1],),
    "builtins.slice": (1, 2),
    "builtins.str": ("x",),
    "builtins.tuple": ([1],),
    "collections.Counter": ("aab",),
    "collections.OrderedDict": ({"a": 1},),
    "collections.defaultdict": (None, {"a": 1}),
    "collections.deque": ([1],),
    "datetime.date": (2026, 1, 1),
    "datetime.datetime": (2026, 1, 1, 12),
    "datetime.time": (12, 30),
    "datetime.timedelta": (3,),
    "datetime.timezone": (Call(G("datetime", "timedelta"), 0, 3600),),
    "decimal.Decimal": ("1.25",),
    "fractions.Fraction": (3, 7),
    "types.NoneType": (),
    "uuid.UUID": ("12345678123456781234567812345678",),
}

ROWS: dict[str, list[tuple[str, bytes, bool]]] = {
    **{
        name: [("plain", call(name, *args), FOLLOWED), ("a-global", call(name, FUNCTION), SAID)]
        for name, args in VALUES.items()
    },
    # Outside the shape its guard takes: the codec is looked up by the text's name (which imports
    # encodings.rot_13), the error handler by its own.
    "_codecs.encode": [
        ("plain", call("_codecs.encode", *VALUES["_codecs.encode"]), FOLLOWED),
        ("a-global", call("_codecs.encode", FUNCTION), SAID),
        ("a-codec-by-name", call("_codecs.encode", "a", "rot13"), SAID),
        ("an-error-handler", call("_codecs.encode", "ab", "latin1", "strict"), SAID),
    ],
    "copyreg.__newobj__": [
        ("class", call("copyreg.__newobj__", OBJECT), FOLLOWED),
        ("not-a-class", call("copyreg.__newobj__", 5), SAID),
    ],
    "copyreg.__newobj_ex__": [
        ("class-tuple-dict", call("copyreg.__newobj_ex__", STR, ("x",), {}), FOLLOWED),
        ("list-for-the-tuple", call("copyreg.__newobj_ex__", STR, ["x"], {}), SAID),
        # STACK_GLOBAL on strings that calls built, of either shape: decode imports rtapp.sidefx
        (
            "names-it-builds-list",
            program(
                StackGlobal(
                    Call(G("copyreg", "__newobj_ex__"), STR, ["rtapp.sidefx"], {}),
                    Call(G("copyreg", "__newobj_ex__"), STR, ["x"], {}),
                )
            ),
            SAID,
        ),
        (
            "names-it-builds-tuple",
            program(
                StackGlobal(
                    Call(G("copyreg", "__newobj_ex__"), STR, ("os",), {}),
                    Call(G("copyreg", "__newobj_ex__"), STR, ("getcwd",), {}),
                )
            ),
            SAID,
        ),
    ],
    "copyreg._reconstructor": [
        (
            "class-base",
            call("copyreg._reconstructor", G("collections", "OrderedDict"), OBJECT, None),
            FOLLOWED,
        ),
        ("not-classes", call("copyreg._reconstructor", 1, 2, 3), SAID),
    ],
    "dill._dill._create_function": [
        ("own-globals", call("dill._dill._create_function", G("rtapp", "code"), {}), FOLLOWED),
        # Its globals exist before the load: the function's __builtins__ is written into them.
        (
            "existing-globals",
            call("dill._dill._create_function", G("rtapp", "code"), G("logging", "_nameToLevel")),
            FOLLOWED,
        ),
        (
            "dict-not-plain",
            call("dill._dill._create_function", G("rtapp", "code"), {}, None, None, None, FUNCTION),
            SAID,
        ),
    ],
    "dill._dill._create_type": [
        ("type", call("dill._dill._create_type", TYPE, "C", (OBJECT,), {}), FOLLOWED),
        ("own-metaclass", call("dill._dill._create_type", G("rtapp", "Meta"), "C", (), {}), SAID),
    ],
    "dill._dill._create_code": [
        ("as-dill-writes-it", CODE, FOLLOWED),
        ("nothing", call("dill._dill._create_code"), SAID),
    ],
    "dill._dill._create_namedtuple": [
        ("imports-module-name", call("dill._dill._create_namedtuple", "sidefx", ["x"], "rtapp"), FOLLOWED),
        ("a-new-class", call("dill._dill._create_namedtuple", "Point", ("x", "y"), "rtapp"), FOLLOWED),
        ("name-not-text", call("dill._dill._create_namedtuple", ["x"], "sidefx", "rtapp"), SAID),
        # collections.namedtuple refuses these, and decode ends there.
        ("a-keyword-name", call("dill._dill._create_namedtuple", "class", ["x"], "rtapp"), SAID),
        ("a-keyword-field", call("dill._dill._create_namedtuple", "P", "x class", "rtapp"), SAID),
        ("a-field-twice", call("dill._dill._create_namedtuple", "P", ("x", "x"), "rtapp"), SAID),
        ("a-private-field", call("dill._dill._create_namedtuple", "P", ["_x"], "rtapp"), SAID),
        ("more-defaults", call("dill._dill._create_namedtuple", "P", ["x"], "rtapp", (1, 2)), SAID),
        ("defaults", call("dill._dill._create_namedtuple", "P", "x, y", "rtapp", [1]), FOLLOWED),
    ],
    "dill._dill._create_cell": [
        ("value", call("dill._dill._create_cell", 1), FOLLOWED),
        ("two", call("dill._dill._create_cell", 1, 2), SAID),
    ],
    "dill._dill._create_lock": [
        ("unlocked", call("dill._dill._create_lock", False), FOLLOWED),
        ("a-global-for-truth", call("dill._dill._create_lock", FUNCTION), SAID),
    ],
    "dill._dill._create_rlock": [
        ("unowned", call("dill._dill._create_rlock", 0, None), FOLLOWED),
        ("unowned-as-dill-writes-it", call("dill._dill._create_rlock", 0, 0), FOLLOWED),
        # Owned by a thread that is not the loading one: dill raises.
        ("owned-by-another-thread", call("dill._dill._create_rlock", 1, 12345), SAID),
        ("globals", call("dill._dill._create_rlock", FUNCTION, FUNCTION), SAID),
    ],
    "dill._dill._load_type": [
        ("by-name", call("dill._dill._load_type", "int"), FOLLOWED),
        ("not-text", call("dill._dill._load_type", 5), SAID),
    ],
    "dill._dill._eval_repr": [
        ("range", call("dill._dill._eval_repr", "range(1, 3)"), FOLLOWED),
        ("code", call("dill._dill._eval_repr", "__import__('rtapp.sidefx')"), SAID),
    ],
    "dill._dill._getattr": [
        (
            "dict-view",
            call("dill._dill._getattr", G("builtins", "dict"), "keys", "<method 'keys' of 'dict' objects>"),
            FOLLOWED,
        ),
        ("code", call("dill._dill._getattr", G("builtins", "dict"), "keys", "x"), SAID),
    ],
    # The attribute's truth picks between it and a builtin: not followed at all.
    "dill._dill._get_attr": [("any", call("dill._dill._get_attr", G("rtapp", "Thing"), "attr"), SAID)],
    "builtins.getattr": [
        ("name", call("builtins.getattr", G("rtapp", "Thing"), "attr"), FOLLOWED),
        # As dill writes the setter of a cell's contents: either way a setattr.
        (
            "default-alike",
            call("builtins.getattr", G("dill", "_dill"), "_setattr", G("builtins", "setattr")),
            FOLLOWED,
        ),
        ("default", call("builtins.getattr", G("rtapp", "Thing"), "nothing", None), SAID),
        (
            "default-another",
            call("builtins.getattr", G("dill", "_dill"), "_setattr", G("builtins", "getattr")),
            SAID,
        ),
        ("not-text", call("builtins.getattr", G("rtapp", "Thing"), 5), SAID),
        # LibraryLoader.__getattr__ loads the library that the text names.
        ("owner-with-its-own-getattr", call("builtins.getattr", G("ctypes", "cdll"), "libm.so.6"), SAID),
    ],
    "builtins.setattr": [
        ("existing", call("builtins.setattr", FUNCTION, "x", 1), FOLLOWED),
        ("not-text", call("builtins.setattr", FUNCTION, 5, 1), SAID),
        # EnumType.__setattr__ runs.
        ("class-with-its-own-setattr", call("builtins.setattr", G("enum", "Enum"), "x", 1), SAID),
    ],
    "builtins.delattr": [
        ("existing", call("builtins.delattr", G("rtapp", "Thing"), "attr"), FOLLOWED),
        ("not-text", call("builtins.delattr", G("rtapp", "Thing"), 5), SAID),
    ],
    # Not in this dill: decode fails at the lookup; the model is setattr's.
    "dill._dill._setattr": [
        ("existing", call("dill._dill._setattr", FUNCTION, "x", 1), FOLLOWED),
        ("not-text", call("dill._dill._setattr", FUNCTION, 5, 1), SAID),
    ],
    "dill._dill._delattr": [
        ("existing", call("dill._dill._delattr", G("rtapp", "Thing"), "attr"), FOLLOWED),
        ("not-text", call("dill._dill._delattr", G("rtapp", "Thing"), 5), SAID),
    ],
    "builtins.__import__": [
        ("dotted", call("builtins.__import__", "rtapp.sidefx"), FOLLOWED),
        ("fromlist-tuple", call("builtins.__import__", "rtapp", None, None, ("sidefx",)), FOLLOWED),
        ("fromlist-list", call("builtins.__import__", "rtapp", {}, {}, ["sidefx"], 0), FOLLOWED),
        (
            "relative-level",
            call(
                "builtins.__import__", "sidefx", {"__package__": "rtapp", "__name__": "rtapp.x"}, None, (), 1
            ),
            SAID,
        ),
        ("fromlist-star", call("builtins.__import__", "rtapp", None, None, ("*",)), SAID),
        ("fromlist-a-global", call("builtins.__import__", "rtapp", None, None, FUNCTION), SAID),
        ("not-text", call("builtins.__import__", 5), SAID),
    ],
    "importlib.import_module": [
        ("absolute", call("importlib.import_module", "rtapp.sidefx"), FOLLOWED),
        ("relative", call("importlib.import_module", ".sidefx", "rtapp"), FOLLOWED),
        ("package-not-text", call("importlib.import_module", ".x", 5), SAID),
        ("beyond-the-top", call("importlib.import_module", "..sidefx", "rtapp"), SAID),
        ("package-a-global", call("importlib.import_module", ".sidefx", FUNCTION), SAID),
    ],
    "dill._dill._import_module": [
        ("dotted", call("dill._dill._import_module", "rtapp.sidefx"), FOLLOWED),
        ("safe", call("dill._dill._import_module", "rtapp.nothing", True), FOLLOWED),
        ("runtime", call("dill._dill._import_module", "__runtime__.x", True), SAID),
        ("safe-a-global", call("dill._dill._import_module", "rtapp.sidefx", FUNCTION), SAID),
    ],
    "pkgutil.resolve_name": [
        ("dotted", call("pkgutil.resolve_name", "rtapp.sidefx"), FOLLOWED),
        ("colon", call("pkgutil.resolve_name", "rtapp:Thing.attr"), FOLLOWED),
        ("two-colons", call("pkgutil.resolve_name", "rtapp:sidefx:x"), SAID),
    ],
    **{
        name: [
            ("bytes", call(name, INNER), FOLLOWED),
            ("two", call(name, INNER, FUNCTION), SAID),
            ("bytes-that-fail", call(name, b"garbage"), FOLLOWED),
        ]
        for name in ("pickle.loads", "_pickle.loads", "pickle._loads", "dill.loads", "dill._dill.loads")
    },
    **{
        name: [("hex", call(name, INNER.hex()), FOLLOWED), ("two", call(name, INNER.hex(), FUNCTION), SAID)]
        for name in ("hexpickle.text.hex.decode", "hexpickle.restricted.decode")
    },
    **{
        name: [
            ("stream", call(name, stream(INNER)), FOLLOWED),
            ("two", call(name, stream(INNER), 5), SAID),
            ("stream-that-fails", call(name, stream(b"garbage")), FOLLOWED),
        ]
        for name in ("pickle.load", "_pickle.load", "pickle._load", "dill.load", "dill._dill.load")
    },
    **{
        name: [("load", program(loaded_by(name)), FOLLOWED), ("two", call(name, stream(INNER), 5), SAID)]
        for name in (
            "pickle.Unpickler",
            "_pickle.Unpickler",
            "pickle._Unpickler",
            "dill.Unpickler",
            "dill._dill.Unpickler",
        )
    },
    **{
        name: [("bytes", call(name, b"x"), FOLLOWED), ("two", call(name, b"x", 5), SAID)]
        for name in ("io.BytesIO", "_io.BytesIO")
    },
}

# Not of one callable: a stand-in as a key, whose class's __hash__ and __eq__ run on a
# collision; BUILD on a global; NEWOBJ_EX of a value type, followed as the type's own __new__.
OTHERS = {
    "colliding-keys": (program({G("rtapp", "a"): 1, G("rtapp", "b"): 2}), SAID),
    "build-on-a-global": (program(Build(G("rtapp", "Thing"), ({"attr": 2}, None))), SAID),
    "newobj-ex-of-a-value-type": (program(NewObj(G("collections", "OrderedDict"), (), {})), FOLLOWED),
    # BUILD on a class that dill rebuilt calls the __setstate__ that the text gave it.
    "build-on-a-class-dill-rebuilt": (
        program(
            Build(
                Call(
                    G("dill._dill", "_create_type"),
                    TYPE,
                    "C",
                    (OBJECT,),
                    {"__setstate__": G("builtins", "len")},
                ),
                "x",
            )
        ),
        SAID,
    ),
}

CASES = {
    f"{name}/{row}": (name, data, expected) for name, rows in ROWS.items() for row, data, expected in rows
}
CASES |= {f"other/{name}": (None, data, expected) for name, (data, expected) in OTHERS.items()}


def test_every_modelled_callable_has_rows_inside_its_shapes_and_outside():
    assert set(ROWS) == _MODELLED
    assert set(_Run.dispatch) == _MODELLED  # one model each, and none for what is not modelled
    for name, rows in ROWS.items():
        expected = {row[2] for row in rows}
        assert expected == ({FOLLOWED, SAID} if name in EXACT_SHAPES else {SAID}), name


@pytest.fixture(scope="module")
def decoded():
    """What the real decode did with each case, and the modules that importing each module that
    describe names imports."""
    pickles = [data for _, data, _ in CASES.values()]
    seen = oracle.decode_in_child(pickles, None, watch=WATCH, path=[APP])
    modules = set()
    for data in pickles:
        for name in describe_pickle(data).globals:
            modules |= oracle.module_prefixes(name) | {name}
    return dict(zip(CASES, seen, strict=True)), oracle.closures(modules)


@pytest.mark.parametrize("case", CASES)
def test_the_model_says_what_the_real_callable_does(case, decoded):
    seen_all, importable = decoded
    name, data, expected = CASES[case]
    seen = seen_all[case]
    description = describe_pickle(data)
    # The model's own fault is no answer: the report would say nothing of what decode does.
    assert description.stopped_because is None or description.stopped_because.why is not Why.OWN_FAULT, (
        description
    )
    # Said: not followed, or the load ends in decode's own error before any call (dill 0.4 has no
    # _setattr or _delattr, so find_class fails on them).
    said = (
        bool(description.unfollowed)
        or not description.complete
        or (description.failure is not None and not description.effects)
    )
    if expected == FOLLOWED:
        assert name not in description.unfollowed, description
    else:
        assert said, description
    if not description.complete:
        return  # past where it stops, the report says it cannot know
    may_import = set()
    for imported in description.globals:
        for module in oracle.module_prefixes(imported) | {imported}:
            may_import |= importable.get(module, {module})
    for _, module in seen["imports"]:
        assert module in may_import or module.startswith(oracle.CALL_IMPORTS), (module, description)
    known = set(description.globals) | {n for pair in description.renamed for n in pair}
    for _, (module, qualname) in seen["names"]:
        assert f"{module}.{qualname}" in known, description
    changed = {what.replace(":", ".") for _, what in seen["changes"]}
    reported = {what for _, what, _ in description.changes}
    assert changed <= reported, description
    if seen["commands"]:
        assert description.unfollowed, description


# Rows that decode ends with an error, where a complete report that follows every call says
# nothing of it: models that take the call for one that returns.
ENDS_UNTOLD = {
    "copyreg._reconstructor/class-base": "object.__new__(collections.OrderedDict) raises in decode; "
    "the model makes the object",
    "hexpickle.restricted.decode/hex": "restricted.decode refuses the inner pickle's global; the model "
    "reads it as decode's loader",
}


@pytest.mark.parametrize(
    "case",
    [
        pytest.param(case, marks=pytest.mark.xfail(strict=True, reason=ENDS_UNTOLD[case]))
        if case in ENDS_UNTOLD
        else case
        for case in CASES
    ],
)
def test_a_complete_report_that_follows_every_call_says_how_decode_ends(case, decoded):
    _, data, _ = CASES[case]
    error = decoded[0][case]["error"]
    description = describe_pickle(data)
    if description.complete and not description.unfollowed:
        # With an error where, and only where, decode fails.
        assert (description.failure is None) == (error is None), (error, description)


# dill's _eval_repr evaluates its text; describe's model of it and restricted's guard parse a
# range's repr instead. What the parser takes it must read as eval does: the same value, where
# eval gives one (an int() of "01" or of Arabic-Indic digits is 1, eval's is a SyntaxError).
@pytest.mark.parametrize(
    ("text", "parsed"),
    [
        ("range(1, 3)", True),
        ("range(-5, 0, -2)", True),
        ("range(-0, 99999999999999999999)", True),
        ("Ellipsis", True),
        ("NotImplemented", True),
        ("range(01, 2)", False),
        ("range(00, 2)", False),
        ("range(\u0661, 2)", False),
        ("range(1_0, 2)", False),
        ("range(0, 1, 0)", False),
        ("range(0, 999999999999999999999)", False),
        ("range(0,1)", False),
    ],
)
def test_the_range_parser_reads_only_what_eval_reads_alike(text, parsed):
    value = parse_repr(text)
    assert (value is not None) == parsed
    if parsed:
        assert value == dill._dill._eval_repr(text)


@pytest.mark.parametrize("name", ["_setattr", "_delattr"])
def test_a_name_of_dills_that_this_dill_lacks_fails_at_find_class_as_in_decode(name):
    # dill 0.4 writes getattr(dill._dill, "_setattr", setattr); the name itself is not there.
    data = program(G("dill._dill", name))
    with pytest.raises(AttributeError):
        dill.loads(data)
    description = describe_pickle(data)
    assert (description.failure or "").startswith("AttributeError"), description
