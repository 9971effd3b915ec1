// hexpickle.text._unhex: the hex stage of hexpickle.text.hex's decode on its own, for the
// package's Python code that reads a pickle without unpickling it. The same argument reading,
// checks, messages and kernels as decode (hex_stage.h); it imports nothing, dill least of all.
// Beside it, largest_memo_index: a walk over a pickle's opcodes (pickle_walk.h) that loads
// nothing.

#include <pybind11/pybind11.h>

#include "hex_stage.h"
#include "pickle_walk.h"

namespace {

// The bytes of any object with the buffer protocol that hands out one contiguous block.
std::int64_t largest_memo_index(const pybind11::buffer &data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw pybind11::error_already_set();
    }
    const std::int64_t largest = picklewalk::largest_memo_index(
        static_cast<const unsigned char *>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return largest;
}

} // namespace

PYBIND11_MODULE(_unhex, m) {
    m.def("unhex", &hexstage::unhex, pybind11::arg("value"),
          "Convert hexadecimal text into the bytes it stands for");
    // Which set both modules run here (they are built alike), so that a build made elsewhere,
    // such as a wheel, can be checked against the CPU it runs on.
    m.def(
        "kernel_set", [] { return hexkernels::best().name; },
        "The name of the hex kernel set that this CPU runs");
    m.def("largest_memo_index", &largest_memo_index, pybind11::arg("data"),
          "The largest memo index that the pickle's PUT, BINPUT and LONG_BINPUT opcodes name "
          "before its STOP, or -1 for none");
#if defined(HEXPICKLE_KERNEL_CHOICE)
    hexstage::add_kernel_choice(m);
#endif
}
