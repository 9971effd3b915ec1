"""One reading of one pickle (_Run): the stand-ins that find_class hands the unpickler, what
they record into the report, the calls that the catalogue models, and the pickles within the
pickle, read under the same budget."""

from __future__ import annotations

import builtins
import contextlib
import copyreg
import importlib.util
import io
import itertools
import sys
from collections.abc import Callable
from typing import Any, ClassVar, NamedTuple, NoReturn

from hexpickle import _guards
from hexpickle._plan import Shape
from hexpickle._plan import Stop as PlanStop
from hexpickle._policy import (
    DECIMAL,
    GUARDED,
    LOOKUPS,
    NAMEDTUPLE,
    REACHES_TOO_FAR,
    SHAPES,
    VALUE_CONSTRUCTORS,
    Allowed,
    ForbiddenGlobal,
    Refused,
    build,
    built_reach,
    call_refusal,
    depth_refusal,
    dict_view_method,
    guarded_items,
    hashing_refusal,
    load_refusal,
    parse_repr,
    refusal,
)
from hexpickle._unpickling import MAIN_NAMESPACE, Dill
from hexpickle.describe._catalogue import follows
from hexpickle.describe._names import (
    _DILL,
    _DILL_GETATTR,
    _DILL_VALUES,
    _FILE,
    _LOADERS,
    _MEMORY,
    _MISSING,
    _MUTATORS,
    _PYTHON,
    _SETATTRS,
    _STREAMS,
    _UNPICKLERS,
    _finding_runs,
    _lookup_code,
    _reached,
    _runs_code,
    _setting_runs,
)
from hexpickle.describe._records import MEMO, REACH, Act, Kind, Made, Reason, TooLarge, Why
from hexpickle.describe._render import EFFECT_WIDTH, effect_of, error_text, note_text, short
from hexpickle.describe._report import (
    CallRaised,
    DryRunFault,
    Outcome,
    Report,
    Stop,
    from_the_bytes,
    ours,
)
from hexpickle.describe._standins import (
    _StandIn,
    _StandInClass,
    _StandInType,
    _State,
    _state,
    give_back,
    pool,
)
from hexpickle.describe._unpicklers import (
    CUnpickler,
    ExtensionReader,
    PythonReader,
    WholeStream,
    load_as_decode,
    may_hold_extension_codes,
    registered_extension_codes,
)
from hexpickle.describe._values import fixed, leaves_only, look_through
from hexpickle.text._layout import pickle_bytes

_GLOBAL, _NEW, _CALL, _VALUE = Made.GLOBAL, Made.NEW, Made.CALL, Made.VALUE


def _too_large(data: bytes | memoryview, found: Shape | None = None) -> TooLarge | None:
    """What the unpickler's load of data would take past the text's allowance, before it runs:
    memory for the memo, or time to hash a tuple of references to references. found is
    restricted's pass over the same data, where the caller has it."""
    refused = load_refusal(data, found)
    if refused is None:
        return None
    stop, why = refused
    return TooLarge(MEMO if stop == PlanStop.MEMO else REACH, why)


def _state_refused(data: bytes, found: Shape) -> Any:
    """restricted's refusal of a state that BUILD gives an object of the default set in the
    pickle bytes data (whatever else restricted refuses first); else None. found is
    restricted's pass over data."""
    from hexpickle.restricted import refusal_before_loading, state_refusal_before_loading  # no circle

    if refusal_before_loading(data, found=found) is None:
        return None  # restricted admits the text (a remembered judgement): no state it refuses
    return state_refusal_before_loading(data, found)


# A line shows at most this many arguments: each takes three characters at least, with ", ".
_MOST_SHOWN = EFFECT_WIDTH // 3


class _Run:
    """One reading of one pickle: its stand-ins, and what they record into the report."""

    def __init__(self, report: Report, depth: int) -> None:
        self.report = report
        self.depth = depth
        self.imported = False  # whether find_class was asked for anything

    def unpickler(self, stream: io.BytesIO, how: str, data: bytes | None = None) -> Any:
        """The unpickler that reads the stream as how says; data, where the caller has them, are
        the stream's bytes from its position on."""
        if how == _PYTHON:
            return PythonReader(stream, self)
        # The C unpickler looks at copyreg's cache of extension codes only where it meets an EXT
        # opcode, and finds a code there, or keeps what find_class returned there, only where the
        # process has registered codes; elsewhere the reading is the Python unpickler's, reading
        # as the C one.
        if registered_extension_codes() and (
            may_hold_extension_codes(data)
            if data is not None
            else may_hold_extension_codes(stream.getvalue(), stream.tell())
        ):
            return ExtensionReader(stream, self, how == _DILL, in_memory=how == _MEMORY)
        unpickler = CUnpickler(stream)
        unpickler._run, unpickler._dill_rules = self, how == _DILL
        return unpickler

    def read(self, data: bytes, how: str, found: Shape | None = None) -> Outcome:
        """What the load of data gives, read as how says; found is restricted's pass over data,
        where the caller has it."""
        stream = WholeStream(data) if how == _MEMORY else io.BytesIO(data)
        return self.load_from(self.unpickler(stream, how, data), stream, data, found)

    def load_from(
        self, unpickler: Any, stream: io.BytesIO, data: bytes | None = None, found: Shape | None = None
    ) -> Outcome:
        """What the unpickler's load from the stream gives; data, where the caller has them, are
        the stream's bytes from its position on, and found restricted's pass over them."""
        if self.report.stream is None:
            self.report.stream = stream
        if data is None:
            with stream.getbuffer() as whole, whole[stream.tell() :] as rest:
                too_large = _too_large(rest)
        else:
            too_large = _too_large(data, found)
        if too_large is not None:
            self.report.too_large.append(too_large)
            self.cannot_follow(Reason(Why.TOO_MUCH, too_large))
            return Outcome(None, Stop(too_large.why), 0)
        refused = _state_refused(data, found) if data is not None and found is not None else None
        if refused is not None:
            # BUILD's call of __setstate__ is the unpickler's own, on a real object of the
            # default set (a UUID): restricted refuses the state before the load, and the
            # reading, which would make that call too, ends there in its words.
            self.report.guarded[refused.name, refused.name] = None
            self.cannot_follow(Reason(Why.REFUSED_AT_THE_CALL, (refused.name, str(refused))))
            return Outcome(None, Stop(str(refused)), 0)
        start = stream.tell()
        if isinstance(unpickler, CUnpickler):
            unpickler.reads(stream)
        error: Exception | None = None
        try:
            result = load_as_decode(unpickler)
        except DryRunFault:
            raise
        except CallRaised as caught:
            result, error = None, caught.error
            self.report.own_errors.add(id(error))
        except Exception as caught:  # the unpickler's error is the pickle's
            result, error = None, caught
        if (
            error is not None
            and isinstance(unpickler, ExtensionReader)
            and id(error) not in self.report.own_errors
            and not isinstance(error, Stop | MemoryError | RecursionError)
        ):
            # The Python unpickler may fail where the C one goes on: not decode's failure.
            self.cannot_follow(Reason(Why.EXTENSION_READING_FAILS, (error_text(error),)))
            error = Stop("extension codes")
        return Outcome(result, error, stream.tell() - start)

    def record(self, kind: Kind, target: str, arguments: tuple[str, ...] = ()) -> None:
        self.report.spend("characters", len(target) + len("".join(arguments)))
        self.report.effects.append(effect_of((kind, target, arguments, None, self.depth)))

    def note(self, reason: Reason, depth: int = 0) -> None:
        self.report.spend("characters", len(note_text(reason)))
        self.report.effects.append(effect_of((Kind.NOTE, reason, (), None, self.depth + depth)))

    def cannot_follow(self, why: Reason) -> None:
        self.note(why)
        self.report.cannot_follow(why)

    def unfollowed(self, whose: str) -> None:
        if whose not in self.report.unfollowed:
            self.report.spend("characters", len(whose))
            self.report.unfollowed[whose] = None

    def names_from_the_text(self, module: str, name: str) -> None:
        """A global is named by strings of the text (STACK_GLOBAL's operands may be what calls
        built): else what the real calls built is not known to be what they built here, and the
        reading ends."""
        depths = self.report.depths
        if depths and (id(module) in depths or id(name) in depths):
            self.cannot_follow(Reason(Why.COMPUTED_NAME))
            raise Stop("computed name")

    @ours
    def imports(self, spelled: str, name: str) -> object:
        """The stand-in for what find_class would import under name."""
        self.imported = True
        report = self.report
        if name not in report.globals:
            report.spend("characters", len(name))
            report.globals[name] = None
        if spelled != name:
            report.renamed[spelled, name] = None
        key = (self.depth, name)
        standin = report.standins.get(key)
        # A name that may have been rebound since is looked up afresh, and followed no more.
        if standin is None or report.rebound_name(name):
            if name in _DILL_MAY_LACK and "dill._dill" in sys.modules and _reached(name) is _MISSING:
                # A name that some versions of dill define and this one does not: decode's
                # find_class fails on it, as the real lookup does here.
                raise CallRaised(
                    AttributeError(f"module 'dill._dill' has no attribute '{name.rpartition('.')[2]}'")
                )
            standin = report.standins[key] = self.made(name, name)
            # find_class's lookups run a module's __getattr__ where the module lacks the name
            # (and a class's own lookup code): code that this reading does not follow.
            runs = _finding_runs(name)
            if runs is not None:
                self.unfollowed(runs)
        return standin

    def made(
        self, label: str, name: str | None = None, made: Made = _GLOBAL, owner: _State | None = None
    ) -> Any:
        report = self.report
        report.spend("stand-ins", 1)
        state = _State(self, label, name, made, owner)
        if report.classes_left > 0:
            report.classes_left -= 1
            classes = pool.classes
            if classes:
                cls = classes.pop()
                cls._standin = state
            else:
                cls = _StandInType("StandIn", (_StandInClass,), {"_standin": state, "__slots__": ()})
            report.classes.append(cls)
            return cls
        return _StandIn(state)

    def acts_on(self, target: object) -> None:
        """An item of target is set: the unpickler's machinery, a stream or an unpickler changed
        in ways that this reading does not know."""
        self.report.acted = True
        state = _state(target)
        if state is None:
            return
        if state.is_machinery():
            self.cannot_follow(Reason(Why.SETS_ITEM_OF_MACHINERY, (state.label,)))
        self.taints(state)

    @staticmethod
    def taints(state: _State) -> None:
        """A stream or an unpickler is changed in ways that this reading does not know: a load
        from it, or from the stream it reads, is not followed."""
        if state.stream is not None or state.loader is not None:
            state.tainted = True
            source = state.loader[1] if state.loader is not None else None
            if source is not None and (source.stream is not None or source.loader is not None):
                source.tainted = True

    def changes(self, state: _State, act: Act, rebinds: bool = True) -> None:
        """The pickle changes what state stands for: recorded with how that was made; rebinds:
        whether names under it may be bound anew."""
        if state.made is _VALUE:
            return  # a value of the default set that this load built
        if state.last_change is act:
            return  # recorded already, and so is all that follows from it
        state.last_change = act
        if state.made is _NEW:
            what = state.new_of or state.label
        elif state.made is _GLOBAL:
            what = state.name or state.label
            if state.name is not None and rebinds:
                # The names under it are bound anew (a module's, by BUILD or through its
                # __dict__): what they were is known no more.
                self.report.rebinds(state.name.removesuffix(".__dict__"), changed=True)
        else:
            what = state.whose()
        self.report.changes[state.made, what, act] = None  # a Change's fields, made one at the end

    @ours
    def setitem(self, target: object, key: Any, value: Any) -> None:
        state = target._standin  # type: ignore[attr-defined]
        self.acts_on(target)
        self.changes(state, Act.SET_ITEM)
        if state.made is not _VALUE:
            self.unfollowed(f"{state.whose()}.__setitem__")
        self.record(Kind.SETITEM, state.label, (short(key), short(value)))

    @ours
    def hashed(self, target: object) -> int:
        """A stand-in as a key of a dict or an item of a set: the real object's __hash__ runs,
        and its __eq__ where another key's hash is the same (stand-ins' hashes never are)."""
        state = target._standin  # type: ignore[attr-defined]
        self.report.acted = True
        if state.made is not _VALUE and not (state.made is _GLOBAL and state.modelled in _VALUE_TYPES):
            whose = state.whose()
            self.unfollowed(f"{whose}.__hash__")
            self.unfollowed(f"{whose}.__eq__")
        self.record(Kind.HASH, state.label)
        return id(target) >> 4

    @ours
    def persistent(self, pid: object) -> None:
        """A persistent id handed to the unpickler, which refuses it: decode's has no
        persistent_load."""
        self.report.persistent_ids += 1
        self.record(Kind.PERSISTENT_LOAD, "", (short(pid),))

    @ours
    def attribute(self, owner: object, name: str, call_result: bool = False) -> Any:
        state = _state(owner)
        assert state is not None
        dotted = f"{state.name}.{name}" if state.name else None
        label = f"{state.label}.{name}"
        if call_result:
            attribute = self.made(label, dotted, _GLOBAL if state.made is _GLOBAL else _CALL, state)
        else:
            self.report.spend("stand-ins", 1)
            attribute = _StandIn(_State(self, label, dotted, state.made, state))
        if name != "load" and (state.stream is not None or state.loader is not None):
            state.tainted = True  # a method of a stream or an unpickler, other than load
            if state.loader is not None:
                state.loader[1].tainted = True
        return attribute

    def arguments(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str, ...]:
        """The arguments as an effect shows them: as many as one line shows, then "..."."""
        if not kwargs and len(args) < 2:
            return (short(args[0]),) if args else ()  # one argument is never cut
        shown = [short(value) for value in args[:_MOST_SHOWN]]  # map() calls Python slower
        if kwargs:
            keywords = itertools.islice(kwargs.items(), _MOST_SHOWN)
            shown += [f"{key}={short(value)}" for key, value in keywords]
        more = len(shown) < len(args) + len(kwargs)
        width = 0
        for count, text in enumerate(shown):
            if width > EFFECT_WIDTH:
                return (*shown[:count], "...")
            width += len(text) + 2
        return (*shown, "...") if more else tuple(shown)

    @ours
    def new(self, cls: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        state = cls._standin
        label = state.label
        self.report.calls += 1
        self.record(Kind.NEW, label, self.arguments(args, kwargs))
        return self.made_new(state, args, kwargs, f"{label}.__new__(...)")

    def made_new(
        self,
        cls: _State,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
        label: str,
        base: _State | None = None,
    ) -> Any:
        """An object that cls.__new__ makes (NEWOBJ, copyreg's __newobj__), or base.__new__ and
        base.__init__ with the state (copyreg's _reconstructor). Of a default-set type, it is
        built as such, within the same limits as a call of the type."""
        self.called(cls, args, kwargs, cls.modelled)
        value_type = (base or cls).modelled
        if value_type in VALUE_CONSTRUCTORS and value_type != "builtins.object":
            real: Any = VALUE_CONSTRUCTORS[value_type]
            rebuild: Any = copyreg._reconstructor  # type: ignore[attr-defined]
            if base is None and cls.modelled == value_type:
                return self.value(
                    value_type, args, kwargs, label, lambda: real.__new__(real, *args, **kwargs)
                )
            if base is not None and cls.modelled == value_type:
                return self.value(value_type, args, kwargs, label, lambda: rebuild(real, real, *args))
            self.value(value_type, args, kwargs, label, lambda: None)  # the limits, on another class
        if cls.code_from is not None or cls.modelled not in VALUE_CONSTRUCTORS:
            self.unfollowed(f"{cls.whose()}.__new__" if cls.code_from is None else cls.whose())
        made = self.made(label, made=_NEW)
        if cls.code_from is not None:
            made._standin.code_from = cls.code_from
        made._standin.new_of = "builtins.object" if cls.plain_new else cls.modelled or cls.name or cls.label
        return made

    def called(
        self, state: _State, args: tuple[Any, ...], kwargs: dict[str, Any], modelled: str | None
    ) -> tuple[list[_State], int]:
        """The checks of a call of state's stand-in that do not depend on what it is modelled as
        (modelled: what the call is followed as, None where it is not followed): code that the
        pickle runs, the machinery acted on, loaders and streams handed on. What look_through
        found in the arguments."""
        self.report.acted = True
        if modelled is None and state.runs_code is None:
            # What the name is bound to does not change while nothing runs: looked up once. A
            # name that is bound to a modelled callable is not eval's.
            state.runs_code = _runs_code(state.name)
        if state.runs_code:
            self.cannot_follow(Reason(Why.RUNS_CODE, (state.name or state.label,)))
        elif modelled is None and state.loader is None and state.is_machinery():
            self.cannot_follow(Reason(Why.IS_MACHINERY, (str(state.name),)))
        if not args and not kwargs:
            return [], 0
        # Bytes and text are looked at only where they go to a callable that is not modelled.
        leaves: list[object] | None = [] if modelled is None and state.loader is None else None
        handed, depth = look_through(self.report, (*args, *kwargs.values()) if kwargs else args, leaves)
        if leaves is not None:
            for leaf in leaves:
                if self.imports_when_loaded(leaf):
                    self.cannot_follow(Reason(Why.HANDED_A_PICKLE, (state.label,)))
                    break
        for given in handed:
            if given.is_machinery() and modelled is None and state.name not in LOOKUPS:
                self.cannot_follow(Reason(Why.HANDED_MACHINERY, (state.label, given.label)))
            if modelled is not None or state.loader is not None:
                continue
            if given.modelled in _LOADERS or given.loader is not None:
                self.cannot_follow(Reason(Why.HANDED_A_LOADER, (state.label, given.label)))
            # What a callable that this reading does not follow does with what it is handed is
            # not known: a stream's position, an unpickler's state, what a name is bound to.
            if given.stream is not None or given.loader is not None:
                given.tainted = True
            if given.loader is not None:
                given.loader[1].tainted = True
            if given.made is _GLOBAL and given.name is not None:
                self.report.rebinds(given.name, changed=False)
        return handed, depth

    @ours
    def call(self, target: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        state = target._standin
        modelled = state.modelled
        if modelled is not None and self.report.rebound and not self.report.follows_at_the_call(modelled):
            modelled = None  # Python code, which may read what the pickle changed
        if modelled in _PLAIN_CALLS:
            # The most usual call: a default-set constructor on plain values, nothing to look
            # through.
            if state.owner is None and not kwargs and leaves_only(args):
                return self.plain_value(state, modelled, args)
        elif modelled is not None and not follows(modelled, args, kwargs):
            modelled = None  # a shape that its model does not follow exactly
        is_build = state.attribute == "__setstate__" and state.owner is not None
        if is_build:
            self.report.builds += 1
        else:
            self.report.calls += 1
        shown = self.arguments(args, kwargs)
        result_label = f"{state.label}({'...' if args or kwargs else ''})"
        if state.owner is not None and state.attribute in _MUTATORS and state.loader is None:
            owner = state.owner
            self.changes(owner, _MUTATORS[state.attribute])
            if owner.made is not _VALUE or owner.rebuilt_class:
                # A class that dill rebuilt has the __setstate__ that the pickle gave it, its
                # bases or its metaclass: BUILD on the class itself calls it.
                self.unfollowed(
                    f"{owner.whose()}.{state.attribute}" if owner.code_from is None else owner.whose()
                )
            self.record(Kind.BUILD if is_build else Kind.CALL, state.label, shown)
            self.called(state, args, kwargs, modelled)
            return self.made(result_label, made=_CALL)
        guarded = state.modelled
        if guarded in GUARDED:
            # restricted's guard refuses the call, followed or not.
            refused = refusal(guarded, args, kwargs)
            if refused is not None:
                self.report.guarded[guarded, refused] = None
        elif guarded == NAMEDTUPLE:
            self.report.guarded[NAMEDTUPLE, _namedtuple_refused(args, kwargs)] = None
        self.record(Kind.BUILD if is_build else Kind.CALL, state.label, shown)
        at = len(self.report.effects) - 1
        result = self.modelled_call(state, modelled, args, kwargs, result_label)
        if result is _NOT_MODELLED:
            self.unfollowed(state.whose())
            self.called(state, args, kwargs, None)
            if state.made is _GLOBAL and state.name is not None:
                # What a class makes when called is made by its __new__; for anything else,
                # fresh_new finds no class and the result counts as not the load's own.
                made = self.made(result_label, made=_NEW)
                made._standin.new_of = state.name
                return made
            return self.made(result_label, made=_CALL)
        if modelled in VALUE_CONSTRUCTORS and _state(result) is None:
            self.shows_result(at, result)
        return result

    def plain_value(self, state: _State, name: str, args: tuple[Any, ...]) -> Any:
        """A call of a default-set constructor on plain values, without keywords (dill's
        datetimes, Decimals, bytes): the path of any modelled call with nothing to look through,
        taken at once."""
        report = self.report
        report.acted = True
        report.calls += 1
        shown = (short(args[0]),) if len(args) == 1 else self.arguments(args, {})
        self.record(Kind.CALL, state.label, shown)
        at = len(report.effects) - 1
        depth = 1 if args else 0
        if name in SHAPES or depth_refusal(depth + 1) is not None:
            result = self.value(name, args, {}, "", None, ([], depth))
        else:  # no rule weighs this constructor's arguments: value's limits cannot refuse it
            result = self.built(name, args, {}, None, depth)
        self.shows_result(at, result)
        return result

    def shows_result(self, at: int, result: object) -> None:
        """The value that the call recorded at effect number at built, shown in its effect."""
        shown_result = short(result)
        self.report.spend("characters", len(shown_result))
        effects = self.report.effects
        kind, target, arguments, _, depth = effects[at]
        effects[at] = effect_of((kind, target, arguments, shown_result, depth))

    def modelled_call(
        self, state: _State, modelled: str | None, args: tuple[Any, ...], kwargs: dict[str, Any], label: str
    ) -> Any:
        """What a call of a modelled callable returns, by its model in dispatch; _NOT_MODELLED
        for any other."""
        if state.loader is not None and state.owner is not None and not args and not kwargs:
            self.called(state, args, kwargs, modelled)
            return self.load_with(label, *state.loader, holder=state.owner)
        if modelled is None:
            return _NOT_MODELLED
        found = self.called(state, args, kwargs, modelled)
        return self.dispatch[modelled](self, _Call(modelled, state, args, kwargs, label, found))

    # The models, one for each modelled callable (or for a family that one rule serves), each
    # registered in dispatch under the names it serves, as pickle's Unpickler registers its
    # loaders. _catalogue.EXACT_SHAPES says for which arguments each is exact; a call of another
    # shape never gets here.
    dispatch: ClassVar[dict[str, Callable[[_Run, _Call], Any]]] = {}

    def default_set_value(self, call: _Call) -> Any:
        return self.value(call.name, call.args, call.kwargs, call.label, found=call.found)

    dispatch.update(dict.fromkeys(VALUE_CONSTRUCTORS, default_set_value))

    def dill_value(self, call: _Call) -> Any:
        # dill's builders whose own code only builds a value from their arguments.
        return self.made(call.label, made=_VALUE)

    dispatch.update(dict.fromkeys(_DILL_VALUES, dill_value))

    def load_type(self, call: _Call) -> Any:
        first = call.first
        if isinstance(first, str) and first.isidentifier():
            # A built-in type, by its name: a global like any other.
            name = f"builtins.{first}" if hasattr(builtins, first) else f"types.{first}"
            return self.made(call.label, name)
        return self.made(call.label, made=_VALUE)

    dispatch[Dill.LOAD_TYPE] = load_type

    def eval_repr(self, call: _Call) -> Any:
        first, args = call.first, call.args
        value = parse_repr(first) if isinstance(first, str) and len(args) == 1 and not call.kwargs else None
        if value is None:
            self.unfollowed(call.state.whose())
            self.cannot_follow(Reason(Why.RUNS_CODE, (call.name,)))
            return self.made(call.label, made=_CALL)
        return value

    dispatch[Dill.EVAL_REPR] = eval_repr

    def reconstructor(self, call: _Call) -> Any:
        # copyreg._reconstructor(cls, base, state): base.__new__(cls, state), then base.__init__.
        cls, args = call.first_state, call.args
        if cls is None:
            return self.made(call.label, made=_CALL)
        if len(args) < 2:
            return self.made_new(cls, args[1:], {}, f"{cls.label}.__new__(...)")
        base = _state(args[1])
        if base is not None and base.modelled not in VALUE_CONSTRUCTORS:
            self.unfollowed(f"{base.whose()}.__init__")
        return self.made_new(cls, args[2:3], {}, f"{cls.label}.__new__(...)", base)

    dispatch["copyreg._reconstructor"] = reconstructor

    def newobj(self, call: _Call) -> Any:
        # copyreg.__newobj__(cls, *args): cls.__new__(cls, *args).
        cls = call.first_state
        if cls is None:
            return self.made(call.label, made=_CALL)
        return self.made_new(cls, call.args[1:], {}, f"{cls.label}.__new__(...)")

    dispatch["copyreg.__newobj__"] = newobj

    def newobj_ex(self, call: _Call) -> Any:
        # copyreg.__newobj_ex__(cls, args, kwargs): cls.__new__(cls, *args, **kwargs).
        cls, args = call.first_state, call.args
        if cls is None:
            return self.made(call.label, made=_CALL)
        if len(args) != 3:
            return self.made_new(cls, args[1:], {}, f"{cls.label}.__new__(...)")
        new_args = args[1] if isinstance(args[1], tuple) else ()
        new_kwargs = args[2] if isinstance(args[2], dict) else {}
        return self.made_new(cls, new_args, new_kwargs, f"{cls.label}.__new__(...)")

    dispatch["copyreg.__newobj_ex__"] = newobj_ex

    def code(self, call: _Call) -> Any:
        """A class or function that dill rebuilds from the pickle: the load's own, whose code
        runs unfollowed when called."""
        made = self.made(call.label, made=_VALUE)
        made._standin.code_from = call.label
        return made

    dispatch[Dill.CREATE_CODE] = code

    def create_function(self, call: _Call) -> Any:
        made = self.code(call)
        namespace = _state(call.args[1])
        # It writes __builtins__ into the function's globals where they lack it, as the decoding
        # program's __main__ never does: a name that no module's code is bound by is added.
        if namespace is not None and namespace.name != MAIN_NAMESPACE:
            self.changes(namespace, Act.SET_ITEM, rebinds=False)
        return made

    dispatch[Dill.CREATE_FUNCTION] = create_function

    def create_type(self, call: _Call) -> Any:
        made = self.code(call)
        args = call.args
        if not args:
            return made
        metaclass = _state(args[0])
        if metaclass is not None and metaclass.name != "builtins.type":
            self.unfollowed(metaclass.whose())
        bases = args[2] if len(args) > 2 and isinstance(args[2], tuple) else ()
        plain_bases = True
        for base in map(_state, bases):
            plain_bases = plain_bases and base is not None and base.name == "builtins.object"
            if base is not None and base.name != "builtins.object":
                self.unfollowed(f"{base.whose()}.__init_subclass__")
        namespace = args[3] if len(args) > 3 else None
        made._standin.rebuilt_class = True
        made._standin.plain_new = (
            plain_bases
            and isinstance(namespace, dict)
            and "__new__" not in namespace
            and (metaclass is None or metaclass.name == "builtins.type")
        )
        return made

    dispatch[Dill.CREATE_TYPE] = create_type

    def create_namedtuple(self, call: _Call) -> Any:
        # The class that modulename.name imports, where it does; else a new class.
        args = call.args
        imported = f"{args[2]}.{args[0]}"
        self.imports(imported, imported)
        found = _reached(imported)
        if not (isinstance(found, type) and issubclass(found, tuple)):
            # Where modulename.name does not import, dill builds the class with
            # collections.namedtuple, which compiles and runs code of its own: whether it does,
            # this process cannot tell without importing.
            self.unfollowed("collections.namedtuple")
        made = self.made(call.label, made=_CALL)
        made._standin.code_from = call.label
        return made

    dispatch[Dill.CREATE_NAMEDTUPLE] = create_namedtuple

    def set_attribute(self, call: _Call) -> Any:
        """setattr or delattr, builtins' or dill's, on the first argument."""
        target = call.first_state
        if target is None:
            if call.args:
                # A value that the dry run holds for real, which decode changes and it does not.
                self.cannot_follow(Reason(Why.CHANGES_A_BUILT_VALUE, (call.state.name or call.state.label,)))
            return None
        if target.is_machinery():
            self.cannot_follow(Reason(Why.CHANGES_MACHINERY, (call.state.label, target.label)))
        # A stream's read or an unpickler's persistent_load set by the pickle is its own.
        self.taints(target)
        self.changes(target, Act.SET_ATTRIBUTE)  # of a global: what its names are bound to changes
        if target.made is _GLOBAL and target.name is not None:
            # A class's own __setattr__ (an enum's metaclass has one), or one that this process
            # cannot tell.
            runs = _setting_runs(target.name)
            if runs is not None:
                self.unfollowed(runs)
        if target.made is _NEW or (target.made is _CALL and target.code_from is None):
            # an instance's own __setattr__ (a function or class that dill rebuilt has type's)
            self.unfollowed(f"{target.whose()}.__setattr__")
        return None

    dispatch.update(dict.fromkeys(_SETATTRS, set_attribute))

    def dill_getattr(self, call: _Call) -> Any:
        # dill's _getattr(objclass, name, repr_str) evaluates repr_str unless it names a method
        # of dict that gives a view.
        method = dict_view_method(call.args, call.kwargs)
        if method is None:
            self.cannot_follow(Reason(Why.RUNS_CODE, (call.name,)))
            return self.made(call.label, made=_CALL)
        return self.made(call.label, f"builtins.dict.{method}")

    dispatch[_DILL_GETATTR] = dill_getattr

    def lookup(self, call: _Call) -> Any:
        """getattr(owner, name), or dill's _get_attr: the attribute of the stand-in, by name."""
        owner, args = call.first_state, call.args
        looked_up = args[1] if len(args) > 1 else None
        owner_name = owner.name if owner is not None and owner.made is _GLOBAL else None
        self.report.lookups[
            owner_name or "", looked_up if isinstance(looked_up, str) else short(looked_up)
        ] = None
        if owner is not None and isinstance(looked_up, str):
            if owner.made is _GLOBAL and owner.name is not None:
                # The owner's own lookup code (a __getattr__ that loads a library by the name, a
                # module's __getattr__), where this process can tell.
                found = _reached(owner.name)
                runs = _lookup_code(found, looked_up) if found is not _MISSING else None
                if runs is not None:
                    self.unfollowed(runs)
            return self.attribute(call.first, looked_up, call_result=True)
        return self.made(call.label, made=_CALL)

    dispatch.update(dict.fromkeys(LOOKUPS, lookup))

    # The functions that import a module by name: what they import joins the globals.

    def module(self, name: str) -> Any:
        self.imports(name, name)
        return self.made(name, name)

    def import_module(self, call: _Call) -> Any:
        name, args = call.first, call.args
        if not isinstance(name, str):
            return self.made(call.label, made=_CALL)
        package = args[1] if len(args) > 1 else call.kwargs.get("package")
        with contextlib.suppress(ImportError, ValueError, TypeError):  # the import fails alike
            name = importlib.util.resolve_name(name, package) if name.startswith(".") else name
        return self.module(name)

    dispatch["importlib.import_module"] = import_module

    def dill_import_module(self, call: _Call) -> Any:
        name = call.first
        return self.module(name) if isinstance(name, str) else self.made(call.label, made=_CALL)

    dispatch[Dill.IMPORT_MODULE] = dill_import_module

    def resolve_name(self, call: _Call) -> Any:
        name = call.first
        if not isinstance(name, str):
            return self.made(call.label, made=_CALL)
        return self.module(name.replace(":", "."))

    dispatch["pkgutil.resolve_name"] = resolve_name

    def dunder_import(self, call: _Call) -> Any:
        # __import__ returns the top-level package, unless asked for names from the module.
        name, args = call.first, call.args
        if not isinstance(name, str):
            return self.made(call.label, made=_CALL)
        self.imports(name, name)
        fromlist = args[3] if len(args) > 3 else call.kwargs.get("fromlist")
        if not fromlist:
            return self.made(name.split(".")[0], name.split(".")[0])
        if not isinstance(fromlist, list | tuple) or not all(isinstance(item, str) for item in fromlist):
            self.cannot_follow(Reason(Why.UNREADABLE_FROMLIST, (call.name,)))
        else:
            for item in fromlist:
                self.imports(f"{name}.{item}", f"{name}.{item}")
        return self.made(name, name)

    dispatch["builtins.__import__"] = dunder_import

    def bytes_io(self, call: _Call) -> Any:
        stream = self.made(call.label, made=_VALUE)
        first = call.first
        if type(first) is bytes and len(call.args) == 1 and not call.kwargs:
            stream._standin.stream = io.BytesIO(first)
        return stream

    dispatch.update(dict.fromkeys(_STREAMS, bytes_io))

    def unpickler_class(self, call: _Call) -> Any:
        unpickler = self.made(call.label, made=_VALUE)
        stream = call.first_state
        if stream is not None and stream.stream is not None and len(call.args) == 1 and not call.kwargs:
            unpickler._standin.loader = (_UNPICKLERS[call.name], stream)
        return unpickler

    dispatch.update(dict.fromkeys(_UNPICKLERS, unpickler_class))

    def loader(self, call: _Call) -> Any:
        """A loader function: the pickle in what it is given, read as the loader reads it."""
        how, takes = _LOADERS[call.name]
        first, label = call.first, call.label
        if call.kwargs:
            self.cannot_follow(Reason(Why.LOADER_GIVEN_KEYWORDS, (call.state.label,)))
            return self.made(label, made=_CALL)
        if takes == "hex" and isinstance(first, str | bytes):
            try:
                data = pickle_bytes(first)
            except (ValueError, TypeError) as error:  # decode refuses it before reading a byte
                self.note(Reason(Why.LOADER_REFUSES, (str(error),)), depth=1)
                return self.made(label, made=_CALL)
            return self.load(how, data, label)
        if takes == "stream" and call.first_state is not None:
            return self.load_with(label, how, call.first_state)
        return self.load(how, first if type(first) is bytes else None, label)

    dispatch.update(dict.fromkeys(_LOADERS, loader))

    def value(
        self,
        name: str,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
        label: str,
        make: Callable[[], Any] | None = None,
        found: tuple[list[_State], int] | None = None,
    ) -> Any:
        """What a default-set constructor builds (or make, its __new__ or copyreg's helper on
        it): the value itself, built, when its arguments are plain values within the limits;
        else a stand-in for a new value of the type."""
        handed, depth = found or look_through(self.report, (*args, *kwargs.values()))
        for given in handed:
            if given.made is not _VALUE:
                # What the constructor reads of it (its hash, items, str, index) is its own code.
                self.unfollowed(f"{given.whose()}, as {name} reads it")
        report = self.report
        # The guards' own rule, on the arguments bound as the constructor binds them; those
        # without one (datetime's) take only values of bounded size, and a guarded helper
        # builds what it is charged.
        why, items, kind = (
            call_refusal(name, args, kwargs) if name in SHAPES else (None, guarded_items(name, args), None)
        )
        if why is not None and kind is Refused.CALL:
            # A call in a form that the guard does not take (a codec by name, say): restricted
            # refuses it there, and the reading ends there, in its words.
            report.guarded[name, name] = None
            self.cannot_follow(Reason(Why.REFUSED_AT_THE_CALL, (name, why)))
            raise Stop(why)
        why = why or depth_refusal(depth + 1)
        if why is None and items > report.items_left:
            why = f"{name} builds {items} items, past the text's allowance"
        if why is not None:
            # decode would spend the process's time, memory or stack here: the reading ends.
            self.too_much(name, why)
        report.items_left -= items
        if handed or (name in GUARDED and refusal(name, args, kwargs) is not None):
            return self.made(label, made=_VALUE)
        if hashing_refusal(name, args, kwargs, report) is not None:
            # decode would hash, call after call, past the text's allowance.
            self.too_much(name, REACHES_TOO_FAR)
        return self.built(name, args, kwargs, make, depth)

    def too_much(self, name: str, why: str) -> NoReturn:
        """The reading ends where a call of name would take more than the text allows, in
        restricted's words."""
        self.report.too_large.append(TooLarge(name, why))
        self.cannot_follow(Reason(Why.TOO_MUCH, (name, why)))
        raise Stop(why)

    def built(
        self,
        name: str,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
        make: Callable[[], Any] | None,
        depth: int,
    ) -> Any:
        """What the default-set constructor (or make) builds from arguments that nest depth
        levels deep, which value has found within the limits; a value that nothing can change is
        known from then on by its id."""
        report = self.report
        if name == DECIMAL:
            report.decimals_made()
        try:
            value = (
                build(name, make)
                if make is not None
                else build(name, VALUE_CONSTRUCTORS[name], *args, **kwargs)
            )
        except Exception as error:  # what the constructor raises, decode meets too
            raise CallRaised(error) from None
        if built_reach(value, report.reaches, report.built) > report.allowance:
            # decode would hash it as long as the text likes wherever it is a key.
            self.too_much(name, REACHES_TOO_FAR)
        if fixed(report, value):
            report.depths[id(value)] = depth + 1
            report.built.append(value)
        return value

    def imports_when_loaded(self, value: object) -> bool:
        """Whether value, bytes or hex text, read as a pickle (as pickle.loads or pickle.load would
        read it), makes the unpickler import anything before it stops: what a function that this
        reading does not know may do with it. These trial readings spend the description's one
        budget; what it cannot afford to read counts."""
        data = _pickle_in(value)
        if data is None:
            return False
        for how in (_MEMORY, _FILE):
            trial_report = Report(len(data), self.report.limits)
            trial_report.left = self.report.shared_budget()  # the one budget
            trial = _Run(trial_report, depth=self.report.limits.nested_depth)
            try:
                self.report.spend("readings", 1)
                self.report.spend("bytes", len(data))
            except Stop:
                return True
            try:
                outcome = trial.read(data, how)
            finally:  # what the trial took from the thread, given back as _described does
                give_back(trial_report.classes)
                trial_report.give_back_decimal_context()
            if trial.imported or isinstance(outcome.error, Stop):
                return True
        return False

    def load_with(self, label: str, how: str, stream: _State, holder: _State | None = None) -> Any:
        """What a load from a stream returns, by a loader function or by an unpickler (holder),
        whose loads share its memo as the real one's do."""
        if stream.stream is None or stream.tainted:
            self.cannot_follow(Reason(Why.LOADS_THE_UNKNOWN, (label.partition("(")[0],)))
            return self.made(label, made=_CALL)
        if not self.spend_on_reading(len(stream.stream.getbuffer()) - stream.stream.tell()):
            return self.made(label, made=_CALL)
        inner = _Run(self.report, self.depth + 1)
        unpickler = holder.unpickler if holder is not None else None
        shares_memo = unpickler is not None  # with the loads before, whose stand-ins it may hold
        if unpickler is None:
            unpickler = inner.unpickler(stream.stream, how)
            if holder is not None:
                holder.unpickler = unpickler
        unpickler._run = inner
        return self.outcome_of(inner, inner.load_from(unpickler, stream.stream), label, shares_memo)

    def spend_on_reading(self, size: int) -> bool:
        if self.depth >= self.report.limits.nested_depth:
            self.cannot_follow(Reason(Why.INNER_TOO_DEEP))
            return False
        self.report.spend("readings", 1)
        self.report.spend("bytes", size)
        return True

    def load(self, how: str, data: bytes | None, label: str) -> Any:
        """What a loader returns, reading bytes as it would."""
        if data is None:
            self.cannot_follow(Reason(Why.LOADS_THE_UNKNOWN, (label.partition("(")[0],)))
            return self.made(label, made=_CALL)
        if not self.spend_on_reading(len(data)):
            return self.made(label, made=_CALL)
        inner = _Run(self.report, self.depth + 1)
        return self.outcome_of(inner, inner.read(data, how), label)

    def outcome_of(self, inner: _Run, outcome: Outcome, label: str, shares_memo: bool = False) -> Any:
        """What the loader returns: the inner reading's result, or its error raised, as the
        loader raises it; shares_memo where the inner load's memo holds what loads before made."""
        if outcome.error is None:
            return outcome.result
        if isinstance(outcome.error, Stop):
            raise outcome.error
        if isinstance(outcome.error, MemoryError | RecursionError):
            self.cannot_follow(Reason(Why.INNER_RAN_OUT, (type(outcome.error).__name__[:-5].lower(),)))
            raise Stop("inner")
        inner.note(Reason(Why.INNER_FAILS, (str(outcome.position), error_text(outcome.error))))
        if (inner.imported or shares_memo) and not from_the_bytes(outcome.error, self.report):
            self.report.cannot_follow(Reason(Why.INNER_FAILS_BY_STAND_INS))
            return self.made(label, made=_CALL)
        # The loader raises the inner pickle's error, and decode's load ends with it.
        raise CallRaised(outcome.error)


_NOT_MODELLED = object()
# dill's names that its versions differ on (0.4 has neither: it writes getattr(dill._dill,
# "_setattr", setattr), which the lookup model follows).
_DILL_MAY_LACK = frozenset({Dill.SETATTR, Dill.DELATTR})
_NOTHING_ALLOWED = Allowed(frozenset())


def _namedtuple_refused(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
    """The name that restricted's guard of dill's _create_namedtuple refuses at this call, with
    nothing allowed (it hands out only a class that the caller allows)."""
    try:
        _guards.namedtuple(_NOTHING_ALLOWED)(*args, **kwargs)
    except ForbiddenGlobal as refused:
        return refused.name
    except Exception:  # whatever else the guard meets, it hands nothing out
        return NAMEDTUPLE
    return NAMEDTUPLE  # it never hands a class out when nothing is allowed


class _Call(NamedTuple):
    """A call of a modelled callable, as its model in _Run.dispatch gets it."""

    name: str  #: the modelled callable
    state: _State  #: what the stand-in called stands for
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    label: str  #: of what the call returns
    found: tuple[list[_State], int]  #: the stand-ins in the arguments, and how deep they nest

    @property
    def first(self) -> Any:
        return self.args[0] if self.args else None

    @property
    def first_state(self) -> _State | None:
        return _state(self.args[0]) if self.args else None


# The classes among the default set's constructors: as keys, type's __hash__ and __eq__.
_VALUE_TYPES = frozenset(name for name, obj in VALUE_CONSTRUCTORS.items() if isinstance(obj, type))

# Default-set constructors whose call on plain values is only built within the limits: those of
# GUARDED are looked at first.
_PLAIN_CALLS = frozenset(VALUE_CONSTRUCTORS) - GUARDED


def _pickle_in(value: object) -> bytes | None:
    """The bytes of value, or of value as hex text, for the check of what a function that this
    reading does not model is handed."""
    if isinstance(value, str):
        try:
            return pickle_bytes(value)
        except (ValueError, TypeError):
            return None
    return bytes(value) if isinstance(value, bytes | bytearray) and len(value) > 1 else None
