// hexpickle.text._unhex: the hex stage of hexpickle.text.hex's decode on its own, for the
// package's Python code that reads a pickle without unpickling it. The same argument reading,
// checks, messages and kernels as decode (hex_stage.h); it imports nothing, dill least of all.
// Beside it, two passes over a pickle's opcodes that load nothing: largest_memo_index
// (pickle_walk.h) and plan (pickle_plan.h), for hexpickle.restricted.

#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "hex_stage.h"
#include "pickle_plan.h"
#include "pickle_walk.h"
#include "plan_shape.h"

namespace {

namespace py = pybind11;

// A contiguous view of any object with the buffer protocol, released when it goes.
class Bytes {
  public:
    explicit Bytes(const py::handle &data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ~Bytes() {
        PyBuffer_Release(&view_);
    }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    const unsigned char *data() const {
        return static_cast<const unsigned char *>(view_.buf);
    }
    std::size_t size() const {
        return static_cast<std::size_t>(view_.len);
    }

  private:
    Py_buffer view_{};
};

py::object steal(PyObject *object) {
    if (object == nullptr) {
        PyErr_Clear(); // text the unpickler would refuse: not a value the plan can name
        return py::object();
    }
    return py::reinterpret_steal<py::object>(object);
}

// The value of a literal of the text, as the C unpickler makes it, for the opcodes whose value a
// restricted loader weighs (numbers, text, bytes); an empty object for the others.
py::object literal_value(const unsigned char *data, std::size_t size,
                         const pickleplan::Record &record) {
    const pickleplan::LiteralBytes bytes = pickleplan::literal_bytes(data, size, record);
    if (!bytes.known) {
        return py::object();
    }
    const unsigned char *at = data + bytes.at;
    const auto text = reinterpret_cast<const char *>(at);
    const auto length = static_cast<Py_ssize_t>(bytes.length);
    switch (record.op) {
    case 'N':
        return py::none();
    case 0x88:
        return py::bool_(true);
    case 0x89:
        return py::bool_(false);
    case 'K':
        return py::int_(at[0]);
    case 'M':
        return py::int_(at[0] | (at[1] << 8));
    case 'J':
        return py::int_(static_cast<std::int32_t>(picklewalk::detail::read_le(at, 4)));
    case 0x8a:
    case 0x8b: {
        py::bytes digits(text, bytes.length);
        return py::int_(py::module_::import("builtins")
                            .attr("int")
                            .attr("from_bytes")(digits, "little", py::arg("signed") = true));
    }
    case 'G': {
        unsigned char reversed[8];
        for (int i = 0; i < 8; ++i) {
            reversed[i] = at[7 - i];
        }
        double value = 0;
        std::memcpy(&value, reversed, 8);
        return py::float_(value);
    }
    case 'F': { // as the unpickler reads it; a line it would not take has no value here
        const std::string line(text, bytes.length);
        char *end = nullptr;
        const double value = PyOS_string_to_double(line.c_str(), &end, PyExc_OverflowError);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return py::object();
        }
        if (end != line.c_str() + line.size()) {
            return py::object();
        }
        return py::float_(value);
    }
    case 'X':
    case 0x8c:
    case 0x8d:
        return steal(PyUnicode_DecodeUTF8(text, length, "surrogatepass"));
    case 'V':
        return steal(PyUnicode_DecodeRawUnicodeEscape(text, length, nullptr));
    default: // 'C', 'B', 0x8e
        return py::bytes(text, bytes.length);
    }
}

// A record as Python sees it: a tuple whose first item is its kind (pickleplan::Kind), then
//   Literal: its value, when literal_value has one
//   Tuple: how many items, and the first items' descriptions
//   List, Dict, Set, Frozenset: how many items were put in so far
//   Global: the occurrence's index
//   Call: the callable's and the arguments' descriptions
//   New: the class's, the arguments' and (NEWOBJ_EX) the keywords' descriptions
// Past a few levels, a record is described as Unknown. A record that many calls share (through
// the memo) is described once at each depth, so that the descriptions grow with the records.
struct Described {
    std::vector<py::object> made;
    explicit Described(std::size_t records) : made(records * pickleplan::kDescribedDepths) {}
};

py::tuple describe(const unsigned char *data, std::size_t size, const pickleplan::Plan &plan,
                   Described &described, std::uint32_t index, int depth = 0);

py::tuple describe_new(const unsigned char *data, std::size_t size, const pickleplan::Plan &plan,
                       Described &described, std::uint32_t index, int depth) {
    using pickleplan::Kind;
    const pickleplan::Record &record = plan.records[index];
    const int kind = static_cast<int>(record.kind);
    const auto inner = [&](std::uint32_t at) {
        return at == pickleplan::kNone
                   ? py::object(py::none())
                   : py::object(describe(data, size, plan, described, at, depth + 1));
    };
    switch (record.kind) {
    case Kind::Literal: {
        py::object value = literal_value(data, size, record);
        if (value) {
            return py::make_tuple(kind, value);
        }
        return py::make_tuple(kind);
    }
    case Kind::Tuple: {
        const std::size_t kept =
            record.count < pickleplan::kMaxItems ? record.count : pickleplan::kMaxItems;
        py::tuple items(kept);
        for (std::size_t i = 0; i < kept; ++i) {
            items[i] = inner(record.items[i]);
        }
        return py::make_tuple(kind, record.count, items);
    }
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::Frozenset:
        return py::make_tuple(kind, record.count);
    case Kind::Global:
        return py::make_tuple(kind, record.ref);
    case Kind::Call:
        return py::make_tuple(kind, inner(record.ref), inner(record.args));
    case Kind::New:
        return py::make_tuple(kind, inner(record.ref), inner(record.args), inner(record.kwargs));
    default:
        return py::make_tuple(static_cast<int>(Kind::Unknown));
    }
}

py::tuple describe(const unsigned char *data, std::size_t size, const pickleplan::Plan &plan,
                   Described &described, std::uint32_t index, int depth) {
    if (index == pickleplan::kNone || depth >= pickleplan::kDescribedDepths) {
        return py::make_tuple(static_cast<int>(pickleplan::Kind::Unknown));
    }
    py::object &made =
        described.made[static_cast<std::size_t>(index) * pickleplan::kDescribedDepths +
                       static_cast<std::size_t>(depth)];
    if (!made) {
        made = describe_new(data, size, plan, described, index, depth);
    }
    return py::reinterpret_borrow<py::tuple>(made);
}

// A literal of a state that BUILD gives: as describe has it, and a number written as text (INT,
// LONG, as pickle writes a UUID's state below protocol 2) by its value too, read by the C
// unpickler itself from the opcode's line alone; nothing where that line does not load.
py::tuple state_literal(const unsigned char *data, std::size_t size,
                        const pickleplan::Record &record) {
    const int kind = static_cast<int>(pickleplan::Kind::Literal);
    py::object value = literal_value(data, size, record);
    if (value) {
        return py::make_tuple(kind, value);
    }
    if (record.op != 'I' && record.op != 'L') {
        return py::make_tuple(kind);
    }
    const void *newline = std::memchr(data + record.pos, '\n', size - record.pos);
    if (newline == nullptr) {
        return py::make_tuple(kind);
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data);
    std::string line(1, static_cast<char>(record.op));
    line.append(reinterpret_cast<const char *>(data + record.pos), end - record.pos);
    line.append("\n.");
    const py::object loads = py::module_::import("pickle").attr("loads");
    const py::object loaded = steal(PyObject_CallOneArg(
        loads.ptr(), py::bytes(line.data(), line.size()).ptr())); // a line it refuses: none
    if (!loaded) {
        return py::make_tuple(kind);
    }
    return py::make_tuple(kind, loaded);
}

// The state that BUILD gives, as the policy reads it: a dict of the text's by (kind, count,
// entries, the first entries' descriptions: key, value, key, value), each key and value a
// literal read as state_literal reads it or described as usual; any other state as describe
// has it.
py::tuple describe_state(const unsigned char *data, std::size_t size, const pickleplan::Plan &plan,
                         Described &described, std::uint32_t index) {
    const pickleplan::Record &record = plan.records[index];
    if (record.kind != pickleplan::Kind::Dict) {
        return describe(data, size, plan, described, index);
    }
    const std::size_t kept = record.kept_entries();
    py::tuple slots(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const pickleplan::Record &slot = plan.records[record.items[i]];
        slots[i] = slot.kind == pickleplan::Kind::Literal
                       ? state_literal(data, size, slot)
                       : describe(data, size, plan, described, record.items[i], 1);
    }
    return py::make_tuple(static_cast<int>(record.kind), record.count, record.entries, slots);
}

// A global occurrence's module or name: the line's text (UTF-8 for GLOBAL, ASCII for INST, as
// the unpickler decodes them), or STACK_GLOBAL's operand when it is a string of the text; None
// when the pass cannot tell it.
py::object global_part(const unsigned char *data, std::size_t size, const pickleplan::Plan &plan,
                       const pickleplan::Global &global, bool first) {
    if (global.op == 0x93) {
        const pickleplan::Record &operand = plan.records[first ? global.module : global.name];
        const bool text =
            operand.kind == pickleplan::Kind::Literal &&
            (operand.op == 'X' || operand.op == 0x8c || operand.op == 0x8d || operand.op == 'V');
        py::object part = text ? literal_value(data, size, operand) : py::object();
        return part ? part : py::object(py::none()); // text that does not decode: unknown
    }
    const char *line =
        reinterpret_cast<const char *>(data + (first ? global.line1 : global.line2));
    const auto length = static_cast<Py_ssize_t>(first ? global.len1 : global.len2);
    py::object part = steal(global.op == 'i' ? PyUnicode_DecodeASCII(line, length, "strict")
                                             : PyUnicode_DecodeUTF8(line, length, "strict"));
    return part ? part : py::object(py::none());
}

// What a pass fills: the plan, the pass's scratch and the shape's bytes.
struct Filled {
    pickleplan::Plan plan;
    pickleplan::Scratch scratch;
    std::string shape;
    bool in_use = false;
};

// The pass over the pickle in bytes. Each thread keeps what its passes fill, so that a small
// pickle's pass allocates nothing; what a large one grew it to is given back when the pass goes.
// Python code may run while the caller reads a plan (a collection run by an allocation calls
// finalizers, an import calls hooks), and may make a pass of its own: that one fills its own.
class Pass {
  public:
    Pass(const Bytes &bytes, std::uint64_t allowance, std::uint32_t depth_limit,
         bool weigh_only = false)
        : own_(kept_.in_use ? std::make_unique<Filled>() : nullptr),
          filled_(own_ ? *own_ : kept_) {
        filled_.in_use = true;
        if (bytes.size() < kSmall) {
            run(bytes, allowance, depth_limit, weigh_only);
        } else {
            py::gil_scoped_release unlocked; // other threads run while a large pickle is read
            run(bytes, allowance, depth_limit, weigh_only);
        }
    }
    ~Pass() {
        if (own_) {
            return;
        }
        if (kept_.plan.records.capacity() > kSmall || kept_.scratch.memo.capacity() > kSmall ||
            kept_.scratch.edges.capacity() > kSmall || kept_.shape.capacity() > kSmall) {
            kept_ = Filled();
        }
        kept_.in_use = false;
    }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;
    const pickleplan::Plan &plan() const {
        return filled_.plan;
    }
    // The shape of the plan (plan_shape.h), read from the same bytes.
    const std::string &shape(const Bytes &bytes) {
        pickleplan::shape_into(filled_.plan, bytes.data(), bytes.size(), filled_.shape);
        return filled_.shape;
    }

  private:
    static constexpr std::size_t kSmall = 1 << 16;
    static thread_local Filled kept_;
    std::unique_ptr<Filled> own_;
    Filled &filled_;

    void run(const Bytes &bytes, std::uint64_t allowance, std::uint32_t depth_limit,
             bool weigh_only) {
        pickleplan::plan_into(filled_.plan, filled_.scratch, bytes.data(), bytes.size(), allowance,
                              depth_limit, weigh_only);
    }
};

thread_local Filled Pass::kept_;

// The plan of a pickle: (stop, end, largest memo index, dropped, globals, targets, calls), where
//   dropped: whether a read dropped the rest of a frame, as a stream unpickler does and
//            pickle.loads does not
//   globals: (module, name, roles, protocol) for each occurrence, in the order find_class meets
//            them (module and name None where the pass cannot tell them)
//   targets: (opcode, description) of each object, not made by the text itself, that BUILD,
//            SETITEM(S), APPEND(S) or ADDITEMS act on
//   calls: (opcode, description) of each NEWOBJ, NEWOBJ_EX, INST and OBJ, and each REDUCE of
//          anything but a global, with the values of their literal arguments
//   weights: for each call, what it is given weighs (Record::contents: what hashing it all
//            would walk), which the shape leaves out: the policy charges it where the call
//            hashes what it is given, and such a judgement is not remembered by the shape
//   states: (description of the object, of the state (describe_state), whether another record
//           took the state in before) of each BUILD on an object not made by the text itself
py::tuple plan_of(const py::buffer &buffer, std::uint64_t allowance, std::uint32_t depth_limit) {
    const Bytes bytes(buffer);
    const Pass pass(bytes, allowance, depth_limit);
    const pickleplan::Plan &plan = pass.plan();
    const unsigned char *data = bytes.data();
    const std::size_t size = bytes.size();
    py::tuple globals(plan.globals.size());
    for (std::size_t i = 0; i < plan.globals.size(); ++i) {
        const pickleplan::Global &global = plan.globals[i];
        globals[i] = py::make_tuple(global_part(data, size, plan, global, true),
                                    global_part(data, size, plan, global, false), global.roles,
                                    global.protocol);
    }
    Described described(plan.targets.empty() && plan.calls.empty() ? 0 : plan.records.size());
    py::tuple targets(plan.targets.size());
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        targets[i] = py::make_tuple(plan.targets[i].op,
                                    describe(data, size, plan, described, plan.targets[i].record));
    }
    py::tuple calls(plan.calls.size());
    py::tuple weights(plan.calls.size());
    for (std::size_t i = 0; i < plan.calls.size(); ++i) {
        calls[i] = py::make_tuple(plan.calls[i].op,
                                  describe(data, size, plan, described, plan.calls[i].record));
        weights[i] = py::int_(plan.records[plan.calls[i].record].contents);
    }
    py::tuple states(plan.states.size());
    for (std::size_t i = 0; i < plan.states.size(); ++i) {
        const pickleplan::StateGiven &given = plan.states[i];
        states[i] =
            py::make_tuple(describe(data, size, plan, described, given.target),
                           describe_state(data, size, plan, described, given.state), given.shared);
    }
    return py::make_tuple(static_cast<int>(plan.stop), plan.end, plan.largest_memo, plan.dropped,
                          globals, targets, calls, weights, states);
}

py::tuple plan(const py::buffer &buffer, std::uint64_t allowance, std::uint32_t depth_limit) {
    try {
        return plan_of(buffer, allowance, depth_limit);
    } catch (const std::runtime_error &) {
        // pybind11 reports a tuple or int it could not allocate as a RuntimeError, with Python's
        // MemoryError pending: the loader is told of the MemoryError.
        if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            throw py::error_already_set();
        }
        throw;
    }
}

// What shape() hands back: a struct sequence, which Python reads by name and which costs no more
// to make than a tuple.
PyStructSequence_Field shape_fields[] = {
    {"stop", "why the pass ended (a hexpickle._plan.Stop)"},
    {"largest_memo", "the largest index a PUT names, -1 for none"},
    {"dropped", "whether a read dropped the rest of a frame, as only a stream unpickler does"},
    {"shape", "the plan's shape: its stop, globals, targets and calls; empty where it has none of "
              "them and the pass ended at the load's end"},
    {nullptr, nullptr},
};
PyStructSequence_Desc shape_desc = {
    "hexpickle.text._unhex.Shape",
    "The pass over a pickle's opcodes, told by its plan's shape: bytes that hold all of the plan "
    "that a restricted loader judges, so that texts of one shape are judged once",
    shape_fields,
    4,
};
PyTypeObject *shape_type = nullptr;

py::object shape(const py::buffer &buffer, std::uint64_t allowance, std::uint32_t depth_limit) {
    const Bytes bytes(buffer);
    Pass pass(bytes, allowance, depth_limit);
    const pickleplan::Plan &plan = pass.plan();
    const std::string &shape = pass.shape(bytes);
    PyObject *made = PyStructSequence_New(shape_type);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    const auto found = py::reinterpret_steal<py::object>(made);
    PyStructSequence_SetItem(found.ptr(), 0,
                             py::int_(static_cast<int>(plan.stop)).release().ptr());
    PyStructSequence_SetItem(found.ptr(), 1, py::int_(plan.largest_memo).release().ptr());
    PyStructSequence_SetItem(found.ptr(), 2, py::bool_(plan.dropped).release().ptr());
    PyStructSequence_SetItem(found.ptr(), 3,
                             py::bytes(shape.data(), shape.size()).release().ptr());
    return found;
}

// The bytes of any object with the buffer protocol that hands out one contiguous block.
std::int64_t largest_memo_index(const py::buffer &data) {
    const Bytes bytes(data);
    return picklewalk::largest_memo_index(bytes.data(), bytes.size());
}

// The pass over the whole load, reading on wherever the unpickler does: (stop, largest memo
// index), where the stop is Memo at a PUT past allowance and Heavy where hashing, or what a call
// may make, meets a tuple that reaches more objects than allowance.
py::tuple weigh(const py::buffer &data, std::uint64_t allowance) {
    const Bytes bytes(data);
    const Pass pass(bytes, allowance, UINT32_MAX, true);
    return py::make_tuple(static_cast<int>(pass.plan().stop), pass.plan().largest_memo);
}

} // namespace

PYBIND11_MODULE(_unhex, m) {
    m.def("unhex", &hexstage::unhex, pybind11::arg("value"),
          "Convert hexadecimal text into the bytes it stands for");
    // decode's messages for text that is not hex text, written once, here, for the Python side.
    m.attr("ODD_LENGTH") = hexstage::kOddLength;
    m.attr("INVALID_CHARACTERS") = hexstage::kInvalidCharacters;
    // Which set both modules run here (they are built alike), so that a build made elsewhere,
    // such as a wheel, can be checked against the CPU it runs on.
    m.def(
        "kernel_set", [] { return hexkernels::best().name; },
        "The name of the hex kernel set that this CPU runs");
    m.def("largest_memo_index", &largest_memo_index, pybind11::arg("data"),
          "The largest memo index that the pickle's PUT, BINPUT and LONG_BINPUT opcodes name "
          "before its STOP, or -1 for none");
    m.def("weigh", &weigh, pybind11::arg("data"), pybind11::arg("allowance"),
          "(stop, largest memo index) of the pass over the pickle's whole load: a PUT past "
          "allowance, "
          "or a tuple or a call's arguments reaching more objects than allowance, stops it");
    m.def(
        "plan", &plan, pybind11::arg("data"), pybind11::arg("allowance"),
        pybind11::arg("depth_limit"),
        "What a pickle's load would ask for and act on, read from its opcodes without loading it");
    shape_type = PyStructSequence_NewType(&shape_desc);
    if (shape_type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object("Shape",
                 py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(shape_type)));
    m.def("shape", &shape, pybind11::arg("data"), pybind11::arg("allowance"),
          pybind11::arg("depth_limit"),
          "The pass over a pickle's opcodes, told by its plan's shape (a Shape)");
#if defined(HEXPICKLE_KERNEL_CHOICE)
    hexstage::add_kernel_choice(m);
#endif
}
