// libFuzzer target: every kernel set this CPU runs, against a plain reference.
//
// Each input is used twice: as bytes to encode, and as text to check and decode. Every buffer is
// a heap allocation of exactly the size the kernel may touch, so a read or write one byte outside
// it is an AddressSanitizer report, and an output byte left unwritten is a MemorySanitizer one.
#include "hex_kernels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool is_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned value_of(std::uint8_t c) {
    return c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10;
}

template <typename T> std::unique_ptr<T[]> copy_of(const std::uint8_t *data, std::size_t size) {
    std::unique_ptr<T[]> copy(new T[size]);
    std::memcpy(copy.get(), data, size);
    return copy;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const unsigned features = hexkernels::cpu_features();
    const auto bytes = copy_of<std::uint8_t>(data, size);
    const auto text = copy_of<char>(data, size);
    const std::size_t even = size & ~std::size_t{1};

    std::unique_ptr<char[]> expected_digits(new char[2 * size]);
    for (std::size_t i = 0; i < size; ++i) {
        expected_digits[2 * i] = "0123456789abcdef"[data[i] >> 4];
        expected_digits[2 * i + 1] = "0123456789abcdef"[data[i] & 15];
    }
    std::size_t leading_digits = 0;
    while (leading_digits < size && is_digit(data[leading_digits])) {
        ++leading_digits;
    }
    const bool all_digits = leading_digits == size;

    for (const auto &set : hexkernels::kKernelSets) {
        if ((set.needs & ~features) != 0) {
            continue;
        }
        std::unique_ptr<char[]> digits(new char[2 * size]);
        set.encode(bytes.get(), size, digits.get());
        check(std::memcmp(digits.get(), expected_digits.get(), 2 * size) == 0);

        check(set.all_hex_digits(text.get(), size) == all_digits);

        // decode reads the even part of any text and tells whether it is all digits; its bytes
        // are only defined when it is.
        std::unique_ptr<std::uint8_t[]> decoded(new std::uint8_t[even / 2]);
        const bool decoded_all = set.decode(text.get(), even, decoded.get());
        check(decoded_all == (leading_digits >= even));
        if (decoded_all) {
            for (std::size_t i = 0; i < even / 2; ++i) {
                check(decoded[i] == 16 * value_of(data[2 * i]) + value_of(data[2 * i + 1]));
            }
        }
    }
    return 0;
}
