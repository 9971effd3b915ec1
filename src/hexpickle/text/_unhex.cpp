// hexpickle.text._unhex: the hex stage of hexpickle.text.hex's decode on its own, for the
// package's Python code that reads a pickle without unpickling it. The same argument reading,
// checks, messages and kernels as decode (hex_stage.h); it imports nothing, dill least of all.

#include <pybind11/pybind11.h>

#include "hex_stage.h"

PYBIND11_MODULE(_unhex, m) {
    m.def("unhex", &hexstage::unhex, pybind11::arg("value"),
          "Convert hexadecimal text into the bytes it stands for");
    // Which set both modules run here (they are built alike), so that a build made elsewhere,
    // such as a wheel, can be checked against the CPU it runs on.
    m.def(
        "kernel_set", [] { return hexkernels::best().name; },
        "The name of the hex kernel set that this CPU runs");
#if defined(HEXPICKLE_KERNEL_CHOICE)
    hexstage::add_kernel_choice(m);
#endif
}
