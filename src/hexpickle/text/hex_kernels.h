// Hex kernels: bytes to lower-case hex digits, and the check and conversion back.
//
// Pure C++ with no Python dependency, so the kernels can be tested and fuzzed on their own.
// Each instruction set has its own kernel set (encode, the digit check, decode): a portable
// table-driven one (namespace scalar), SSE2 (the baseline of every x86-64 CPU), AVX2 and
// AVX-512 (picked at run time on x86-64) and NEON (part of every AArch64 CPU). kKernelSets
// lists the sets built, best first; encode, all_hex_digits and decode below run the best one
// this CPU can, chosen once.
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
     HEXPICKLE_KERNELS == HEXPICKLE_KERNELS_AVX512) &&                                            \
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

inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    for (std::size_t i = 0; i < size / 2; ++i) {
        dst[i] = static_cast<std::uint8_t>((kNibble.value[in[2 * i]] << 4) |
                                           (kNibble.value[in[2 * i + 1]] & 0x0f));
    }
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

// Values 0-15 of hex digits c: the low four bits, plus 9 for the letters (which lie above '9').
inline __m128i nibble_values(__m128i c) {
    const __m128i nine = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('9')), _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)), nine);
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

inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    std::size_t i = 0; // bytes written
    for (; 2 * i + 32 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
        const __m128i bytes =
            _mm_packus_epi16(join_pairs(nibble_values(a)), join_pairs(nibble_values(b)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), bytes);
    }
    scalar::decode(src + 2 * i, size - 2 * i, dst + i);
}

} // namespace sse2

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

HEXKERNELS_AVX2 inline __m256i nibble_values(__m256i c) {
    const __m256i nine =
        _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8('9')), _mm256_set1_epi8(9));
    return _mm256_add_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x0f)), nine);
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

HEXKERNELS_AVX2 inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    // Multiply-add of each (high, low) pair with (16, 1) gives the byte in a 16-bit lane.
    const __m256i weights = _mm256_set1_epi16(0x0110);
    std::size_t i = 0; // bytes written
    for (; 2 * i + 64 <= size; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * i + 32));
        const __m256i packed =
            _mm256_packus_epi16(_mm256_maddubs_epi16(nibble_values(a), weights),
                                _mm256_maddubs_epi16(nibble_values(b), weights));
        // Packing works within 128-bit lanes; put the four 8-byte groups back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_permute4x64_epi64(packed, 0xd8));
    }
    sse2::decode(src + 2 * i, size - 2 * i, dst + i);
}

#undef HEXKERNELS_AVX2

} // namespace avx2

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

HEXKERNELS_AVX512 inline __m512i nibble_values(__m512i c) {
    const __m512i nine = _mm512_maskz_mov_epi8(_mm512_cmpgt_epu8_mask(c, _mm512_set1_epi8('9')),
                                               _mm512_set1_epi8(9));
    return _mm512_add_epi8(_mm512_and_si512(c, _mm512_set1_epi8(0x0f)), nine);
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

HEXKERNELS_AVX512 inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    if (size < kMinSize) {
        return avx2::decode(src, size, dst);
    }
    const __m512i weights = _mm512_set1_epi16(0x0110);
    std::size_t i = 0; // bytes written
    for (; 2 * i + 64 <= size; i += 32) {
        const __m512i pairs =
            _mm512_maddubs_epi16(nibble_values(_mm512_loadu_si512(src + 2 * i)), weights);
        // The masked form: the plain one trips a false uninitialized warning in GCC 12.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, pairs));
    }
    avx2::decode(src + 2 * i, size - 2 * i, dst + i);
}

#undef HEXKERNELS_AVX512

} // namespace avx512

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

inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    std::size_t i = 0; // bytes written
    for (; 2 * i + 32 <= size; i += 16) {
        // The two-register load splits the pairs: high digits in val[0], low ones in val[1].
        const uint8x16x2_t pairs = vld2q_u8(in + 2 * i);
        vst1q_u8(dst + i, vorrq_u8(vshlq_n_u8(nibble_values(pairs.val[0]), 4),
                                   nibble_values(pairs.val[1])));
    }
    scalar::decode(src + 2 * i, size - 2 * i, dst + i);
}

} // namespace neon

#endif // HEXKERNELS_NEON

// CPU features that a kernel set may need beyond the target's baseline.
enum Feature : unsigned { kAvx2 = 1u << 0, kAvx512 = 1u << 1 };

struct KernelSet {
    const char *name;
    unsigned needs; // Feature bits
    // Writes the 2 * size lower-case hex digits of src[0, size) to dst.
    void (*encode)(const std::uint8_t *src, std::size_t size, char *dst);
    // True when every byte of src[0, size) is one of 0-9, a-f, A-F (the empty range included).
    bool (*all_hex_digits)(const char *src, std::size_t size);
    // Converts the size / 2 digit pairs of src to bytes in dst. Every byte of src must be a hex
    // digit (all_hex_digits) and size must be even; other input gives unspecified bytes but
    // never reads or writes outside the two ranges.
    void (*decode)(const char *src, std::size_t size, std::uint8_t *dst);
};

// The kernel sets built, best first; the scalar set, which needs nothing, is always last.
inline constexpr KernelSet kKernelSets[] = {
#if defined(HEXKERNELS_X86) && HEXKERNELS_WANTED(AVX512)
    {"avx512", kAvx512, avx512::encode, avx512::all_hex_digits, avx512::decode},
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

// The Feature bits of this CPU (and of its operating system, which must save the registers).
inline unsigned cpu_features() {
    unsigned features = 0;
#if defined(HEXKERNELS_X86)
    if (__builtin_cpu_supports("avx2")) {
        features |= kAvx2;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        features |= kAvx512;
    }
#endif
    return features;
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

inline const KernelSet &best() {
    static const KernelSet &chosen = best_for(cpu_features());
    return chosen;
}

inline void encode(const std::uint8_t *src, std::size_t size, char *dst) {
    best().encode(src, size, dst);
}

inline bool all_hex_digits(const char *src, std::size_t size) {
    return best().all_hex_digits(src, size);
}

inline void decode(const char *src, std::size_t size, std::uint8_t *dst) {
    best().decode(src, size, dst);
}

} // namespace hexkernels
