// hexpickle.text.hex: any object that dill can pickle, as lower-case hex text, and back.
//
// Every call runs with the interpreter lock held and keeps all its data in the call: dill is
// imported afresh at each call, so whatever the import machinery hands out for "dill" right
// then is the module used.

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "hex_kernels.h"
#include "hex_stage.h"

namespace py = pybind11;

namespace {

py::object steal_or_throw(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Interned names that every call needs; only the strings are kept, never the module dill.
struct Names {
    py::object dill, dumps, loads, builtins, import;
};

const Names &names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> storage;
    return storage
        .call_once_and_store_result([] {
            auto intern = [](const char *text) {
                return steal_or_throw(PyUnicode_InternFromString(text));
            };
            return Names{intern("dill"), intern("dumps"), intern("loads"), intern("__builtins__"),
                         intern("__import__")};
        })
        .get_stored();
}

// What PyImport_Import(name) does, without the argument tuple it builds and parses at each call:
// call __import__ from the caller's builtins (so a replaced builtins.__import__ sees every
// import) for an absolute import, then take the module that sys.modules holds under the name.
py::object import_module(py::handle name) {
    PyObject *globals = PyEval_GetGlobals();
    if (globals == nullptr) {
        return steal_or_throw(PyImport_Import(name.ptr()));
    }
    const py::object builtins = steal_or_throw(PyObject_GetItem(globals, names().builtins.ptr()));
    py::object import;
    if (PyDict_Check(builtins.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(builtins.ptr(), names().import.ptr(), &found) == 0) {
            PyErr_SetObject(PyExc_KeyError, names().import.ptr());
        }
        import = steal_or_throw(found);
    } else {
        import = steal_or_throw(PyObject_GetAttr(builtins.ptr(), names().import.ptr()));
    }
    const py::object from_list = steal_or_throw(PyList_New(0));
    const py::object level = steal_or_throw(PyLong_FromLong(0));
    PyObject *args[] = {name.ptr(), globals, globals, from_list.ptr(), level.ptr()};
    steal_or_throw(PyObject_Vectorcall(import.ptr(), args, 5, nullptr));

    PyObject *module = nullptr;
    if (PyMapping_GetOptionalItem(PyImport_GetModuleDict(), name.ptr(), &module) == 0) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
    }
    return steal_or_throw(module);
}

// dill.<name>, with dill imported afresh.
py::object dill_function(py::handle name) {
    return import_module(names().dill).attr(name);
}

py::object call_with(const py::object &function, py::handle argument) {
    return steal_or_throw(PyObject_CallOneArg(function.ptr(), argument.ptr()));
}

py::str encode(const py::object &value) {
    const py::object pickle = call_with(dill_function(names().dumps), value);
    if (!PyBytes_Check(pickle.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(pickle.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(pickle.ptr());
    if (size > PY_SSIZE_T_MAX / 2) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    // A compact ASCII str owns its characters inline: the digits go straight into it.
    const py::object text = steal_or_throw(PyUnicode_New(2 * size, 127));
    auto *digits = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text.ptr()));
    hexstage::prefer_huge_pages(digits, 2 * static_cast<std::size_t>(size));
    const auto *pickle_data =
        reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(pickle.ptr()));
    hexkernels::encode(pickle_data, static_cast<std::size_t>(size), digits);
    return py::reinterpret_borrow<py::str>(text);
}

py::object decode(Text value) {
    // The whole text is checked and converted before dill is imported or any Python code runs.
    const py::bytes pickle = hexstage::unhex(value);
    return call_with(dill_function(names().loads), pickle);
}

bool valid(Text string) {
    return string.size != 0 && string.size % 2 == 0 && string.data != nullptr &&
           hexkernels::all_hex_digits(string.data, string.size);
}

} // namespace

PYBIND11_MODULE(hex, m) {
    m.def("encode", &encode, py::arg("value"), "Convert any pickleable object into a string");
    m.def("decode", &decode, py::arg("value"),
          "Convert hexadecimal string back into original value");
    m.def("valid", &valid, py::arg("string"),
          "Check if string is a valid hexadecimal dump layout");

    // One except clause around decode catches its own ValueError and what unpickling raises.
    m.attr("PickleErrors") = py::make_tuple(
        py::handle(PyExc_ValueError), py::handle(PyExc_TypeError),
        py::handle(PyExc_AttributeError), py::handle(PyExc_EOFError), py::handle(PyExc_IndexError),
        py::handle(PyExc_KeyError), py::module_::import("pickle").attr("UnpicklingError"));
#if defined(HEXPICKLE_KERNEL_CHOICE)
    hexstage::add_kernel_choice(m);
#endif
}
