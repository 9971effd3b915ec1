// Hex kernels: bytes to lower-case hex digits, and the check and conversion back.
//
// Pure C++ with no Python dependency, so the kernels can be tested and fuzzed on their own.
// Each instruction set has its own kernel set (encode, the digit check, decode): a portable
// table-driven one (namespace scalar), SSE2 (the baseline of every x86-64 CPU), AVX2, AVX-512
// and AVX-512 with VBMI (picked at run time on x86-64) and NEON (part of every AArch64 CPU).
// kKernelSets lists the sets built, best first; encode, all_hex_digits and decode below run the
// best one this CPU can, chosen once.
//
// decode checks and converts in one pass: reading the text once costs half of reading it twice,
// and the check adds only a few instructions to the conversion. all_hex_digits stays for valid,
// which needs no output.
//
// HEXPICKLE_KERNELS picks what is built: HEXPICKLE_KERNELS_AUTO (the default) builds every set
// the target supports; any other value builds that set alone, plus the scalar set for CPUs that
// cannot run it. Every vector kernel hands the tail it cannot fill a vector with to the next
// narrower set, down to the scalar one, so each set gives exactly the scalar results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define HEXPICKLE_KERNELS_AUTO 0
#define HEXPICKLE_KERNELS_SCALAR 1
#define HEXPICKLE_KERNELS_SSE2 2
#define HEXPICKLE_KERNELS_AVX2 3
#define HEXPICKLE_KERNELS_AVX512 4
#define HEXPICKLE_KERNELS_NEON 5
#define HEXPICKLE_KERNELS_AVX512VBMI 6
#ifndef HEXPICKLE_KERNELS
#define HEXPICKLE_KERNELS HEXPICKLE_KERNELS_AUTO
#endif
#define HEXKERNELS_WANTED(set)                                                                    \
    (HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_AUTO || HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_##set)

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) &&      \
    HEXPICKLE_KERNELS != HEXPICKLE_KERNELS_SCALAR
#define HEXKERNELS_X86 1
#include <immintrin.h>
#endif
#if defined(__aarch64__) && HEXKERNELS_WANTED(NEON)
#define HEXKERNELS_NEON 1
#include <arm_neon.h>
#endif
#if HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_NEON && !defined(HEXKERNELS_NEON)
#error "HEXPICKLE_KERNELS: NEON kernels need an AArch64 target"
#endif
#if (HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_SSE2 ||                                               \
     HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_AVX2 ||                                               \
     HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_AVX512 ||                                             \
     HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_AVX512VBMI) &&                                        \
    !defined(HEXKERNELS_X86)
#error "HEXPICKLE_KERNELS: SSE2, AVX2 and AVX-512 kernels need an x86-64 target"
#endif

namespace hexkernels {

namespace scalar {

// kDigitPairs.chars[2 * b] and [2 * b + 1]: the two lower-case digits of byte b.
struct DigitPairs {
    char chars[512];
    constexpr DigitPairs() : chars() {
        constexpr char digits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            chars[2 * b] = digits[b >> 4];
            chars[2 * b + 1] = digits[b & 15];
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};

// kNibble.value[c]: the value of hex digit c, or kInvalid for any other byte. kInvalid has a
// bit that no digit value has, so OR-ing the lookups of a run of bytes tells if any is bad.
inline constexpr std::uint8_t kInvalid = 0x10;
struct NibbleTable {
    std::uint8_t value[256];
    constexpr NibbleTable() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = kInvalid;
        }
        for (int c = 0; c < 10; ++c) {
            value['0' + c] = static_cast<std::uint8_t>(c);
        }
        for (int c = 0; c < 6; ++c) {
            value['a' + c] = static_cast<std::uint8_t>(10 + c);
            value['A' + c] = static_cast<std::uint8_t>(10 + c);
        }
    }
};
inline constexpr NibbleTable kNibble{};

inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    for (std::size_t i = 0; i < size; ++i) {
        std::memcpy(dst + 2 * i, &kDigitPairs.chars[2 * src[i]], 2);
    }
}

inline bool all_hex_digits(const char *src, std::size_t size) {
    // Blocks keep the inner loop free of a branch per byte and still stop early on bad input.
    constexpr std::size_t kBlock = 64;
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t end = size - i < kBlock ? size : i + kBlock;
        std::uint8_t seen = 0;
        for (; i < end; ++i) {
            seen |= kNibble.value[in[i]];
        }
        if (seen & kInvalid) {
            return false;
        }
    }
    return true;
}

inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < size / 2; ++i) {
        const std::uint8_t high = kNibble.value[in[2 * i]];
        const std::uint8_t low = kNibble.value[in[2 * i + 1]];
        seen |= high | low;
        dst[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0f));
    }
    return (seen & kInvalid) == 0;
}

} // namespace scalar

#if defined(HEXKERNELS_X86)

namespace sse2 {

// 0xff in each byte of c that is one of 0-9, a-f, A-F, else 0. Unsigned range tests are done
// as signed compares after moving the start of each range to -128.
inline __m128i digit_mask(__m128i c) {
    const __m128i from_zero = _mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - '0')));
    const __m128i is_decimal = _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 10), from_zero);
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i from_a = _mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
    const __m128i is_letter = _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 6), from_a);
    return _mm_or_si128(is_decimal, is_letter);
}

// Digits '0'-'9', 'a'-'f' of nibble values n (0-15).
inline __m128i digits(__m128i n) {
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
}

inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    const __m128i low4 = _mm_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low4));
        const __m128i low = digits(_mm_and_si128(bytes, low4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 16),
                         _mm_unpackhi_epi8(high, low));
    }
    scalar::encode(src + i, size - i, dst + 2 * i);
}

inline bool all_hex_digits(const char *src, std::size_t size) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        if (_mm_movemask_epi8(_mm_and_si128(digit_mask(a), digit_mask(b))) != 0xffff) {
            return false;
        }
    }
    return scalar::all_hex_digits(src + i, size - i);
}

// Pairs (high, low) of nibble values, one per 16-bit lane, to bytes high * 16 + low in the
// low half of each lane.
inline __m128i join_pairs(__m128i values) {
    const __m128i high = _mm_and_si128(_mm_slli_epi16(values, 4), _mm_set1_epi16(0x00f0));
    return _mm_or_si128(high, _mm_srli_epi16(values, 8));
}

// The nibble values of the digits in c; a non-zero byte in *bad for any other byte. c is a
// decimal digit when c - '0' is below 10 and a letter when (c | 0x20) - 'a' is below 6: the
// saturating subtractions below leave 0 for exactly those, so their minimum is 0 for a digit
// of either kind. The value is the smaller of c - '0' and (c | 0x20) - 'a' + 10: for a decimal
// digit the second wraps to above 200, for a letter the first is above 16.
inline __m128i checked_values(__m128i c, __m128i *bad) {
    const __m128i decimal = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    *bad = _mm_or_si128(*bad, _mm_min_epu8(_mm_subs_epu8(decimal, _mm_set1_epi8(9)),
                                           _mm_subs_epu8(letter, _mm_set1_epi8(5))));
    return _mm_min_epu8(decimal, _mm_add_epi8(letter, _mm_set1_epi8(10)));
}

inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    __m128i bad = _mm_setzero_si128();
    std::size_t i = 0; // bytes written
    for (; 2 * i + 32 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
        const __m128i bytes = _mm_packus_epi16(join_pairs(checked_values(a, &bad)),
                                               join_pairs(checked_values(b, &bad)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), bytes);
    }
    const bool tail = scalar::decode(src + 2 * i, size - 2 * i, dst + i);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xffff && tail;
}

} // namespace sse2

// The nibble lookup of the AVX2 and AVX-512 decoders, two 16-byte tables (the shuffles look up
// within 128-bit lanes). offsets[h], for the high four bits h of a byte c, is what c + it turns
// a digit of that row into its value: -'0' for row 3, -('A' - 10) for row 4 and -('a' - 10) for
// row 6. The bits of each offset also name its row, and rows[l], for the low four bits l, holds
// the bits of every row in which l is a digit: so c is a digit exactly when offsets[h] has no
// bit outside rows[l]. Rows without digits get 0x06, bits that no rows[] entry has, and the
// shuffle that looks up rows[] gives 0 for every byte from 0x80 up, so one AND-NOT flags any
// other byte.
struct NibbleLookup {
    std::int8_t offsets[16];
    std::int8_t rows[16];
    constexpr NibbleLookup() : offsets(), rows() {
        constexpr int kDecimal = -'0', kUpper = -('A' - 10), kLower = -('a' - 10);
        for (int h = 0; h < 16; ++h) {
            offsets[h] = 0x06;
        }
        offsets[3] = kDecimal;
        offsets[4] = kUpper;
        offsets[6] = kLower;
        for (int l = 0; l < 16; ++l) {
            int row_bits = 0;
            if (l <= 9) {
                row_bits |= kDecimal & 0xff;
            }
            if (l >= 1 && l <= 6) {
                row_bits |= (kUpper & 0xff) | (kLower & 0xff);
            }
            rows[l] = static_cast<std::int8_t>(row_bits >= 0x80 ? row_bits - 0x100 : row_bits);
        }
    }
};
inline constexpr NibbleLookup kNibbleLookup{};

namespace avx2 {

#define HEXKERNELS_AVX2 __attribute__((target("avx2")))

HEXKERNELS_AVX2 inline __m256i digit_mask(__m256i c) {
    const __m256i from_zero = _mm256_add_epi8(c, _mm256_set1_epi8(static_cast<char>(0x80 - '0')));
    const __m256i is_decimal = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10), from_zero);
    const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
    const __m256i from_a = _mm256_add_epi8(lower, _mm256_set1_epi8(static_cast<char>(0x80 - 'a')));
    const __m256i is_letter = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 6), from_a);
    return _mm256_or_si256(is_decimal, is_letter);
}

HEXKERNELS_AVX2 inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i high =
            _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4));
        const __m256i low = _mm256_shuffle_epi8(digits, _mm256_and_si256(bytes, low4));
        // Unpacking works within 128-bit lanes: a holds bytes 0-7 and 16-23, b 8-15 and 24-31.
        const __m256i a = _mm256_unpacklo_epi8(high, low);
        const __m256i b = _mm256_unpackhi_epi8(high, low);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i),
                            _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i + 32),
                            _mm256_permute2x128_si256(a, b, 0x31));
    }
    sse2::encode(src + i, size - i, dst + 2 * i);
}

HEXKERNELS_AVX2 inline bool all_hex_digits(const char *src, std::size_t size) {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
        if (_mm256_movemask_epi8(_mm256_and_si256(digit_mask(a), digit_mask(b))) != -1) {
            return false;
        }
    }
    return sse2::all_hex_digits(src + i, size - i);
}

// kNibbleLookup in both 128-bit lanes.
struct Lookup {
    __m256i offsets, rows;
};

HEXKERNELS_AVX2 inline Lookup lookup() {
    return {_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleLookup.offsets))),
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleLookup.rows)))};
}

// The nibble values of the digits in c; bits set in *bad for any other byte.
HEXKERNELS_AVX2 inline __m256i nibble_values(const Lookup &lookup, __m256i c, __m256i *bad) {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(0x0f));
    const __m256i offset = _mm256_shuffle_epi8(lookup.offsets, high);
    *bad = _mm256_or_si256(*bad, _mm256_andnot_si256(_mm256_shuffle_epi8(lookup.rows, c), offset));
    return _mm256_add_epi8(c, offset);
}

HEXKERNELS_AVX2 inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    const Lookup nibbles = lookup();
    // Multiply-add of each (high, low) pair with (16, 1) gives the byte in a 16-bit lane.
    const __m256i weights = _mm256_set1_epi16(0x0110);
    __m256i bad = _mm256_setzero_si256();
    std::size_t i = 0; // bytes written
    for (; 2 * i + 64 <= size; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * i + 32));
        const __m256i packed =
            _mm256_packus_epi16(_mm256_maddubs_epi16(nibble_values(nibbles, a, &bad), weights),
                                _mm256_maddubs_epi16(nibble_values(nibbles, b, &bad), weights));
        // Packing works within 128-bit lanes; put the four 8-byte groups back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_permute4x64_epi64(packed, 0xd8));
    }
    const bool tail = sse2::decode(src + 2 * i, size - 2 * i, dst + i);
    return _mm256_testz_si256(bad, bad) && tail;
}

#undef HEXKERNELS_AVX2

} // namespace avx2

// GCC 12 takes the source that its unmasked AVX-512 intrinsics leave undefined on purpose for
// an uninitialized variable, and warns wherever one is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace avx512 {

#define HEXKERNELS_AVX512 __attribute__((target("avx512f,avx512bw")))

// Shorter input goes to the AVX2 kernels: on the CPUs measured, a few 512-bit instructions
// between stretches of Python code made every small call slower (the core powers the upper
// lanes up and down), while the gain shows only on kilobytes.
constexpr std::size_t kMinSize = 1024;

// Bit i set when byte i of c is one of 0-9, a-f, A-F.
HEXKERNELS_AVX512 inline __mmask64 digit_mask(__m512i c) {
    const __m512i from_zero = _mm512_sub_epi8(c, _mm512_set1_epi8('0'));
    const __mmask64 is_decimal = _mm512_cmplt_epu8_mask(from_zero, _mm512_set1_epi8(10));
    const __m512i from_a =
        _mm512_sub_epi8(_mm512_or_si512(c, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a'));
    return is_decimal | _mm512_cmplt_epu8_mask(from_a, _mm512_set1_epi8(6));
}

HEXKERNELS_AVX512 inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    if (size < kMinSize) {
        return avx2::encode(src, size, dst);
    }
    const __m512i digits = _mm512_set4_epi32(0x66656463, 0x62613938, 0x37363534, 0x33323130);
    const __m512i low4 = _mm512_set1_epi16(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        // Each byte widened to a 16-bit lane, then its high nibble moved to the low byte and
        // its low nibble to the high byte: one shuffle gives the digits in text order.
        const __m512i wide =
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)));
        const __m512i nibbles = _mm512_or_si512(
            _mm512_srli_epi16(wide, 4), _mm512_slli_epi16(_mm512_and_si512(wide, low4), 8));
        _mm512_storeu_si512(dst + 2 * i, _mm512_shuffle_epi8(digits, nibbles));
    }
    avx2::encode(src + i, size - i, dst + 2 * i);
}

HEXKERNELS_AVX512 inline bool all_hex_digits(const char *src, std::size_t size) {
    if (size < kMinSize) {
        return avx2::all_hex_digits(src, size);
    }
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        const __m512i a = _mm512_loadu_si512(src + i);
        const __m512i b = _mm512_loadu_si512(src + i + 64);
        if ((digit_mask(a) & digit_mask(b)) != ~__mmask64{0}) {
            return false;
        }
    }
    return avx2::all_hex_digits(src + i, size - i);
}

// kNibbleLookup in all four 128-bit lanes.
struct Lookup {
    __m512i offsets, rows;
};

HEXKERNELS_AVX512 inline Lookup lookup() {
    return {_mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleLookup.offsets))),
            _mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleLookup.rows)))};
}

// As avx2::nibble_values; one ternary-logic instruction (bad | offset & ~row) marks bad bytes.
HEXKERNELS_AVX512 inline __m512i nibble_values(const Lookup &lookup, __m512i c, __m512i *bad) {
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(c, 4), _mm512_set1_epi8(0x0f));
    const __m512i offset = _mm512_shuffle_epi8(lookup.offsets, high);
    *bad = _mm512_ternarylogic_epi32(*bad, offset, _mm512_shuffle_epi8(lookup.rows, c), 0xf4);
    return _mm512_add_epi8(c, offset);
}

HEXKERNELS_AVX512 inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    if (size < kMinSize) {
        return avx2::decode(src, size, dst);
    }
    const Lookup nibbles = lookup();
    const __m512i weights = _mm512_set1_epi16(0x0110);
    // Packing works within 128-bit lanes; this puts the eight 8-byte groups back in order.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    __m512i bad = _mm512_setzero_si512();
    std::size_t i = 0; // bytes written
    for (; 2 * i + 128 <= size; i += 64) {
        const __m512i a = _mm512_loadu_si512(src + 2 * i);
        const __m512i b = _mm512_loadu_si512(src + 2 * i + 64);
        const __m512i packed =
            _mm512_packus_epi16(_mm512_maddubs_epi16(nibble_values(nibbles, a, &bad), weights),
                                _mm512_maddubs_epi16(nibble_values(nibbles, b, &bad), weights));
        _mm512_storeu_si512(dst + i, _mm512_permutexvar_epi64(order, packed));
    }
    const bool tail = avx2::decode(src + 2 * i, size - 2 * i, dst + i);
    return _mm512_test_epi8_mask(bad, bad) == 0 && tail;
}

#undef HEXKERNELS_AVX512

} // namespace avx512

namespace avx512vbmi {

#define HEXKERNELS_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Below avx512::kMinSize, as there, the AVX2 kernels run.
constexpr std::size_t kMinSize = avx512::kMinSize;

// kTable.value[c] for c < 128: the value of hex digit c, or 0x80 for any other byte. Two-source
// byte permutes look up all 128 entries at once, using the low seven bits of each byte.
struct Table {
    alignas(64) std::uint8_t value[128];
    constexpr Table() : value() {
        for (int c = 0; c < 128; ++c) {
            value[c] =
                scalar::kNibble.value[c] == scalar::kInvalid ? 0x80 : scalar::kNibble.value[c];
        }
    }
};
inline constexpr Table kTable{};

// Byte j is 2j: as the index of a two-source permute, the low byte of each 16-bit lane of two
// vectors (bit 6 of an index picks the second).
struct Evens {
    alignas(64) std::uint8_t index[64];
    constexpr Evens() : index() {
        for (int j = 0; j < 64; ++j) {
            index[j] = static_cast<std::uint8_t>(2 * j);
        }
    }
};
inline constexpr Evens kEvens{};

HEXKERNELS_VBMI inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    if (size < kMinSize) {
        return avx2::decode(src, size, dst);
    }
    const __m512i table_low = _mm512_load_si512(kTable.value);
    const __m512i table_high = _mm512_load_si512(kTable.value + 64);
    const __m512i weights = _mm512_set1_epi16(0x0110);
    const __m512i evens = _mm512_load_si512(kEvens.index);
    __m512i bad = _mm512_setzero_si512();
    std::size_t i = 0; // bytes written
    for (; 2 * i + 128 <= size; i += 64) {
        __m512i a = _mm512_loadu_si512(src + 2 * i);
        __m512i b = _mm512_loadu_si512(src + 2 * i + 64);
        // Keeps each input vector in a register: GCC 12 would otherwise load it twice.
        __asm__("" : "+v"(a), "+v"(b));
        const __m512i values_a = _mm512_permutex2var_epi8(table_low, a, table_high);
        const __m512i values_b = _mm512_permutex2var_epi8(table_low, b, table_high);
        // The top bit of a table entry marks a non-digit; that of an input byte, one past ASCII
        // (which the lookup, reading seven bits, cannot see).
        bad = _mm512_ternarylogic_epi32(bad, values_a, a, 0xfe);
        bad = _mm512_ternarylogic_epi32(bad, values_b, b, 0xfe);
        const __m512i pairs_a = _mm512_maddubs_epi16(values_a, weights);
        const __m512i pairs_b = _mm512_maddubs_epi16(values_b, weights);
        _mm512_storeu_si512(dst + i, _mm512_permutex2var_epi8(pairs_a, evens, pairs_b));
    }
    const bool tail = avx2::decode(src + 2 * i, size - 2 * i, dst + i);
    return _mm512_movepi8_mask(bad) == 0 && tail;
}

#undef HEXKERNELS_VBMI

} // namespace avx512vbmi

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // HEXKERNELS_X86

#if defined(HEXKERNELS_NEON)

namespace neon {

// 0xff in each byte of c that is one of 0-9, a-f, A-F, else 0.
inline uint8x16_t digit_mask(uint8x16_t c) {
    const uint8x16_t is_decimal = vcltq_u8(vsubq_u8(c, vdupq_n_u8('0')), vdupq_n_u8(10));
    const uint8x16_t from_a = vsubq_u8(vorrq_u8(c, vdupq_n_u8(0x20)), vdupq_n_u8('a'));
    return vorrq_u8(is_decimal, vcltq_u8(from_a, vdupq_n_u8(6)));
}

// Values 0-15 of hex digits c: the low four bits, plus 9 for the letters (which lie above '9').
inline uint8x16_t nibble_values(uint8x16_t c) {
    const uint8x16_t nine = vandq_u8(vcgtq_u8(c, vdupq_n_u8('9')), vdupq_n_u8(9));
    return vaddq_u8(vandq_u8(c, vdupq_n_u8(0x0f)), nine);
}

inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    static constexpr std::uint8_t kDigits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const uint8x16_t digits = vld1q_u8(kDigits);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const uint8x16_t bytes = vld1q_u8(src + i);
        uint8x16x2_t pairs;
        pairs.val[0] = vqtbl1q_u8(digits, vshrq_n_u8(bytes, 4));
        pairs.val[1] = vqtbl1q_u8(digits, vandq_u8(bytes, vdupq_n_u8(0x0f)));
        // The two-register store interleaves: high digit, low digit, high digit, ...
        vst2q_u8(reinterpret_cast<std::uint8_t *>(dst + 2 * i), pairs);
    }
    scalar::encode(src + i, size - i, dst + 2 * i);
}

inline bool all_hex_digits(const char *src, std::size_t size) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const uint8x16_t both =
            vandq_u8(digit_mask(vld1q_u8(in + i)), digit_mask(vld1q_u8(in + i + 16)));
        if (vminvq_u8(both) != 0xff) {
            return false;
        }
    }
    return scalar::all_hex_digits(src + i, size - i);
}

inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    uint8x16_t digits = vdupq_n_u8(0xff);
    std::size_t i = 0; // bytes written
    for (; 2 * i + 32 <= size; i += 16) {
        // The two-register load splits the pairs: high digits in val[0], low ones in val[1].
        const uint8x16x2_t pairs = vld2q_u8(in + 2 * i);
        digits = vandq_u8(digits, vandq_u8(digit_mask(pairs.val[0]), digit_mask(pairs.val[1])));
        vst1q_u8(dst + i, vorrq_u8(vshlq_n_u8(nibble_values(pairs.val[0]), 4),
                                   nibble_values(pairs.val[1])));
    }
    const bool tail = scalar::decode(src + 2 * i, size - 2 * i, dst + i);
    return vminvq_u8(digits) == 0xff && tail;
}

} // namespace neon

#endif // HEXKERNELS_NEON

// CPU features that a kernel set may need beyond the target's baseline. kAvx512 is F and BW;
// kAvx512Vbmi is VBMI, which the kernels use only together with those.
enum Feature : unsigned { kAvx2 = 1u << 0, kAvx512 = 1u << 1, kAvx512Vbmi = 1u << 2 };

struct KernelSet {
    const char *name;
    unsigned needs; // Feature bits
    // Writes the 2 * size lower-case hex digits of src[0, size) to dst.
    void (*encode)(const std::uint8_t *src, std::size_t size, char *dst);
    // True when every byte of src[0, size) is one of 0-9, a-f, A-F (the empty range included).
    bool (*all_hex_digits)(const char *src, std::size_t size);
    // Converts the size / 2 digit pairs of src (size even) to bytes in dst, and tells whether
    // every byte of src is a hex digit. When it is not, dst holds unspecified bytes; either way
    // nothing outside the two ranges is read or written.
    bool (*decode)(const char *src, std::size_t size, std::uint8_t *dst);
};

// The kernel sets built, best first; the scalar set, which needs nothing, is always last. The
// AVX-512 sets call the AVX2 kernels for short input and tails, so they need AVX2 too.
inline constexpr KernelSet kKernelSets[] = {
#if defined(HEXKERNELS_X86) && HEXKERNELS_WANTED(AVX512VBMI)
    {"avx512vbmi", kAvx2 | kAvx512 | kAvx512Vbmi, avx512::encode, avx512::all_hex_digits,
     avx512vbmi::decode},
#endif
#if defined(HEXKERNELS_X86) && HEXKERNELS_WANTED(AVX512)
    {"avx512", kAvx2 | kAvx512, avx512::encode, avx512::all_hex_digits, avx512::decode},
#endif
#if defined(HEXKERNELS_X86) && HEXKERNELS_WANTED(AVX2)
    {"avx2", kAvx2, avx2::encode, avx2::all_hex_digits, avx2::decode},
#endif
#if defined(HEXKERNELS_X86) && HEXKERNELS_WANTED(SSE2)
    {"sse2", 0, sse2::encode, sse2::all_hex_digits, sse2::decode},
#endif
#if defined(HEXKERNELS_NEON)
    {"neon", 0, neon::encode, neon::all_hex_digits, neon::decode},
#endif
    {"scalar", 0, scalar::encode, scalar::all_hex_digits, scalar::decode},
};
inline constexpr std::size_t kKernelSetCount = sizeof(kKernelSets) / sizeof(kKernelSets[0]);

// What the x86-64 processor reports about the features above: the CPUID words that name them
// and XCR0, the register states that the operating system saves on a context switch. A feature
// counts only when both say yes: a CPU may have AVX-512 while its OS (or a hypervisor) does not
// save the ZMM registers, and then the instructions fault.
struct CpuidBits {
    unsigned max_leaf = 0;  // leaf 0 EAX: leaf 7 exists only from 7 up
    unsigned leaf1_ecx = 0; // bit 27 OSXSAVE (XCR0 readable), bit 28 AVX
    unsigned leaf7_ebx = 0; // bit 5 AVX2, bit 16 AVX512F, bit 30 AVX512BW
    unsigned leaf7_ecx = 0; // bit 1 AVX512VBMI
    std::uint64_t xcr0 = 0; // bit 1 XMM, 2 YMM, 5 opmask, 6 ZMM 0-15 upper, 7 ZMM 16-31
};

// The Feature bits that these CPUID words and XCR0 allow; plain arithmetic, so that it can be
// tested with the words of CPUs and systems other than this one.
constexpr unsigned features_from(const CpuidBits &bits) {
    constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
    constexpr std::uint64_t kYmmState = 0x06, kZmmState = 0xe6;
    if (bits.max_leaf < 7 || (bits.leaf1_ecx & kOsxsave) == 0 || (bits.leaf1_ecx & kAvx) == 0 ||
        (bits.xcr0 & kYmmState) != kYmmState) {
        return 0;
    }
    unsigned features = 0;
    if (bits.leaf7_ebx & (1u << 5)) {
        features |= kAvx2;
    }
    if ((bits.xcr0 & kZmmState) == kZmmState) {
        if ((bits.leaf7_ebx & (1u << 16)) && (bits.leaf7_ebx & (1u << 30))) {
            features |= kAvx512;
        }
        if (bits.leaf7_ecx & (1u << 1)) {
            features |= kAvx512Vbmi;
        }
    }
    return features;
}

#if defined(HEXKERNELS_X86)
// CPUID and XGETBV by instruction rather than through a compiler's built-ins, whose answers
// depend on the run-time library the toolchain links (under zig's, __builtin_cpu_supports said
// no to everything).
inline void cpuid(unsigned leaf, unsigned subleaf, unsigned &eax, unsigned &ebx, unsigned &ecx,
                  unsigned &edx) {
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(subleaf));
}

inline CpuidBits read_cpuid() {
    CpuidBits bits;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpuid(0, 0, eax, ebx, ecx, edx);
    bits.max_leaf = eax;
    cpuid(1, 0, eax, ebx, ecx, edx);
    bits.leaf1_ecx = ecx;
    if (bits.max_leaf >= 7) {
        cpuid(7, 0, eax, ebx, ecx, edx);
        bits.leaf7_ebx = ebx;
        bits.leaf7_ecx = ecx;
    }
    // XGETBV faults unless the OS has turned XSAVE on, which OSXSAVE tells.
    if (bits.leaf1_ecx & (1u << 27)) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        bits.xcr0 = (std::uint64_t{high} << 32) | low;
    }
    return bits;
}
#endif

// The Feature bits of this CPU and its operating system.
inline unsigned cpu_features() {
#if defined(HEXKERNELS_X86)
    return features_from(read_cpuid());
#else
    return 0;
#endif
}

// The best kernel set that a CPU with these features runs.
constexpr const KernelSet &best_for(unsigned features) {
    for (const KernelSet &set : kKernelSets) {
        if ((set.needs & ~features) == 0) {
            return set;
        }
    }
    return kKernelSets[kKernelSetCount - 1];
}

#if !defined(HEXPICKLE_KERNEL_CHOICE)

inline const KernelSet &best() {
    static const KernelSet &chosen = best_for(cpu_features());
    return chosen;
}

#else

// Fuzzing builds of the modules only: the set the functions below run can be changed, so that
// the differential fuzzer sends each input through the modules on every set this CPU runs.
inline const KernelSet *&chosen() {
    static const KernelSet *set = &best_for(cpu_features());
    return set;
}

inline const KernelSet &best() {
    return *chosen();
}

// Makes the set of this name the one run, if this CPU runs it.
inline bool choose(const char *name) {
    for (const KernelSet &set : kKernelSets) {
        if (std::strcmp(set.name, name) == 0 && (set.needs & ~cpu_features()) == 0) {
            chosen() = &set;
            return true;
        }
    }
    return false;
}

#endif

inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    best().encode(src, size, dst);
}

inline bool all_hex_digits(const char *src, std::size_t size) {
    return best().all_hex_digits(src, size);
}

inline bool decode(const char *src, std::size_t size, std::uint8_t *dst) {
    return best().decode(src, size, dst);
}

} // namespace hexkernels
