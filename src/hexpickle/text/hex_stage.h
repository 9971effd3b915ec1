// The hex stage of decoding, shared by hexpickle.text.hex (decode) and hexpickle.text._unhex:
// how the text argument is read, and its check and conversion into a bytes object. Both modules
// include this one piece of code, so they accept the same arguments and refuse the same text
// with the same errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "hex_kernels.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

// The text argument of decode, valid and unhex, read in place: the characters of an ASCII str,
// or the bytes of a bytes or bytearray. A str with any other character cannot be hex text, and
// all that the answer needs of it is the length of its UTF-8 form (odd length is reported
// first). That form is never made: CPython would keep it inside the str for as long as the str
// lives.
struct Text {
    const char *data; // null for a str with a character beyond ASCII
    std::size_t size; // in bytes of the UTF-8 form
};

namespace pybind11::detail {
// Accepts what pybind11's own std::string_view caster accepts (str with a UTF-8 form, bytes,
// bytearray, and their subclasses), but copies nothing, allocates nothing and registers no
// keep-alive for the argument: the caller holds it for the whole call.
template <> struct type_caster<Text> {
    PYBIND11_TYPE_CASTER(Text, const_name("str"));

    bool load(handle source, bool /*convert*/) {
        PyObject *object = source.ptr();
        if (PyUnicode_Check(object)) {
            const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
            if (PyUnicode_IS_ASCII(object)) {
                value = {static_cast<const char *>(PyUnicode_DATA(object)), length};
                return true;
            }
            const void *chars = PyUnicode_DATA(object);
            switch (PyUnicode_KIND(object)) {
            case PyUnicode_1BYTE_KIND:
                return load_non_ascii(static_cast<const Py_UCS1 *>(chars), length);
            case PyUnicode_2BYTE_KIND:
                return load_non_ascii(static_cast<const Py_UCS2 *>(chars), length);
            default:
                return load_non_ascii(static_cast<const Py_UCS4 *>(chars), length);
            }
        }
        if (PyBytes_Check(object)) {
            value = {PyBytes_AS_STRING(object),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
            return true;
        }
        if (PyByteArray_Check(object)) {
            value = {PyByteArray_AS_STRING(object),
                     static_cast<std::size_t>(PyByteArray_GET_SIZE(object))};
            return true;
        }
        return false;
    }

    // The UTF-8 length of the code points, in one pass; a lone surrogate has no UTF-8 form, so
    // such a str matches no signature, as it does for pybind11's own caster.
    template <typename Char> bool load_non_ascii(const Char *chars, std::size_t length) {
        std::size_t size = length;
        bool surrogate = false;
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint32_t c = chars[i];
            size += std::size_t{c >= 0x80} + std::size_t{c >= 0x800} + std::size_t{c >= 0x10000};
            surrogate |= (c & 0xfffff800u) == 0xd800u;
        }
        value = {nullptr, size};
        return !surrogate;
    }
};
} // namespace pybind11::detail

namespace hexstage {

namespace py = pybind11;

// Large results are written once into fresh memory, where the kernel would otherwise wait on a
// page fault every 4 KiB. Transparent huge pages, where the system offers them on request, cut
// that to one fault per 2 MiB. Only whole 2 MiB ranges inside the buffer are advised, and the
// advice is a hint: when it is refused nothing changes.
//
// Only results of kHugePageThreshold bytes or more are advised: that is glibc's largest mmap
// threshold, so such a buffer is always memory mapped for that object alone.
constexpr std::size_t kHugePageThreshold = std::size_t{32} << 20;

inline void prefer_huge_pages(void *buffer, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (size < kHugePageThreshold) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)size;
#endif
}

inline constexpr const char *kOddLength = "Hex string must have an even length";
inline constexpr const char *kInvalidCharacters = "String contains invalid hexadecimal characters";

// The bytes that hex text stands for. Text of odd length is refused first, then text with any
// byte that is not a hex digit; both before any Python code runs.
//
// The result is made first and the text checked and converted into it in one pass; for invalid
// text it is dropped again. Only when there is no memory for it does the check run on its own,
// so that invalid text gets its ValueError whatever the memory, and only valid text the
// allocation error.
inline py::bytes unhex(Text text) {
    if (text.size % 2 != 0) {
        throw std::invalid_argument(kOddLength);
    }
    if (text.data == nullptr) {
        throw std::invalid_argument(kInvalidCharacters);
    }
    const std::size_t size = text.size / 2;
    auto result = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result) {
        if (!hexkernels::all_hex_digits(text.data, text.size)) {
            PyErr_Clear(); // else the MemoryError would become the ValueError's cause
            throw std::invalid_argument(kInvalidCharacters);
        }
        // Unlike encode's MemoryError, a failed allocation here is a RuntimeError (with the
        // MemoryError as its cause): that is what pybind11's bytes constructor raises, and what
        // callers of decode have always been told to expect.
        py::pybind11_fail("Could not allocate bytes object!");
    }
    auto *data = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(result.ptr()));
    prefer_huge_pages(data, size);
    if (!hexkernels::decode(text.data, text.size, data)) {
        throw std::invalid_argument(kInvalidCharacters);
    }
    return result;
}

#if defined(HEXPICKLE_KERNEL_CHOICE)
// Fuzzing builds only: _use_kernels(name) makes the module run the kernel set of that name (if
// this CPU runs it), and _kernel_sets() lists the sets this CPU runs, best first.
inline void add_kernel_choice(py::module_ &m) {
    m.def("_use_kernels",
          [](const std::string &name) { return hexkernels::choose(name.c_str()); });
    m.def("_kernel_sets", [] {
        py::list names;
        for (const auto &set : hexkernels::kKernelSets) {
            if ((set.needs & ~hexkernels::cpu_features()) == 0) {
                names.append(set.name);
            }
        }
        return names;
    });
}
#endif

} // namespace hexstage
