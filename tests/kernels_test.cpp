// Checks every kernel set of the header's table that this CPU can run against a plain
// reference, on every length up to a few vector widths past the widest loop, with every byte
// value in several positions, and tricky bytes in every position of a text that runs the main
// loops of every set; the choice of set for CPUs with and without each feature; the features
// that CPUID words and XCR0 of other CPUs and systems allow; and this CPU's features against
// CPUID read another way and against Linux's /proc/cpuinfo.
#include "hex_kernels.h"

#if defined(HEXKERNELS_X86)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The sets of the header's table that this CPU runs.
std::vector<hexkernels::KernelSet> runnable_kernels() {
    const unsigned features = hexkernels::cpu_features();
    std::vector<hexkernels::KernelSet> kernels;
    for (const auto &set : hexkernels::kKernelSets) {
        if ((set.needs & ~features) == 0) {
            kernels.push_back(set);
        }
    }
    return kernels;
}

#if defined(HEXKERNELS_X86)
// The features read straight from the processor, as an independent check of cpu_features: the
// instruction sets, and the operating system's saving of their registers (XCR0).
unsigned features_from_cpuid() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) {
        return 0;
    }
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
    unsigned features = 0;
    if ((xcr0 & 0x06) == 0x06 && (ebx & bit_AVX2) != 0) {
        features |= hexkernels::kAvx2;
    }
    if ((xcr0 & 0xe6) == 0xe6 && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0) {
        features |= hexkernels::kAvx512;
    }
    if ((xcr0 & 0xe6) == 0xe6 && (ecx & bit_AVX512VBMI) != 0) {
        features |= hexkernels::kAvx512Vbmi;
    }
    return features;
}

// The features by Linux's own reading of the CPU, which drops what the kernel does not save on
// a context switch; -1 where /proc/cpuinfo cannot be read.
long features_from_proc_cpuinfo() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(line.find(':') + 1));
        bool avx2 = false, avx512f = false, avx512bw = false, vbmi = false;
        for (std::string flag; words >> flag;) {
            avx2 |= flag == "avx2";
            avx512f |= flag == "avx512f";
            avx512bw |= flag == "avx512bw";
            vbmi |= flag == "avx512vbmi";
        }
        unsigned features = 0;
        if (avx2) {
            features |= hexkernels::kAvx2;
        }
        if (avx512f && avx512bw) {
            features |= hexkernels::kAvx512;
            if (vbmi) {
                features |= hexkernels::kAvx512Vbmi;
            }
        }
        return features;
    }
    return -1;
}
#endif

// CPUID words and XCR0 of CPUs and systems this one may not be, with the features they allow.
struct CpuidCase {
    const char *what;
    hexkernels::CpuidBits bits;
    unsigned features;
};
constexpr unsigned kOsxsaveAvx = (1u << 27) | (1u << 28);
constexpr unsigned kAvx2Bit = 1u << 5, kAvx512Bits = (1u << 16) | (1u << 30), kVbmiBit = 1u << 1;
constexpr unsigned kAll = hexkernels::kAvx2 | hexkernels::kAvx512 | hexkernels::kAvx512Vbmi;
const CpuidCase kCpuidCases[] = {
    {"AVX-512 with VBMI, all saved",
     {13, kOsxsaveAvx, kAvx2Bit | kAvx512Bits, kVbmiBit, 0xe7},
     kAll},
    {"AVX-512, ZMM not saved",
     {13, kOsxsaveAvx, kAvx2Bit | kAvx512Bits, kVbmiBit, 0x07},
     hexkernels::kAvx2},
    {"AVX-512, upper ZMM 16-31 not saved",
     {13, kOsxsaveAvx, kAvx2Bit | kAvx512Bits, 0, 0x67},
     hexkernels::kAvx2},
    {"AVX2, YMM not saved", {13, kOsxsaveAvx, kAvx2Bit, 0, 0x03}, 0},
    {"AVX2, XSAVE off", {13, 1u << 28, kAvx2Bit | kAvx512Bits, kVbmiBit, 0xe7}, 0},
    {"AVX2 without AVX", {13, 1u << 27, kAvx2Bit, 0, 0x07}, 0},
    {"no leaf 7", {6, kOsxsaveAvx, kAvx2Bit | kAvx512Bits, kVbmiBit, 0xe7}, 0},
    {"AVX2 only", {7, kOsxsaveAvx, kAvx2Bit, 0, 0x07}, hexkernels::kAvx2},
    {"AVX512F without BW", {13, kOsxsaveAvx, kAvx2Bit | (1u << 16), 0, 0xe7}, hexkernels::kAvx2},
    {"SSE only", {13, 0, 0, 0, 0}, 0},
};

bool is_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int value_of(unsigned char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

long checks = 0;
long failures = 0;

void expect(bool ok, const char *kernel, const char *what, std::size_t size) {
    ++checks;
    if (!ok && ++failures <= 20) {
        std::fprintf(stderr, "FAIL %s %s size %zu\n", kernel, what, size);
    }
}

} // namespace

int main(int argc, char **argv) {
    const auto kernels = runnable_kernels();
    if (argc > 1 && std::string(argv[1]) == "--runnable") { // for make test-kernels-all
        for (const auto &k : kernels) {
            std::printf("%s\n", k.name);
        }
        return EXIT_SUCCESS;
    }
    std::mt19937 rng(12345);
    const char digits[] = "0123456789abcdefABCDEF";
    constexpr std::size_t kMaxSize = 1300; // past the AVX-512 kernels' 1024-byte floor

    for (std::size_t size = 0; size <= kMaxSize; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto &b : bytes) {
            b = static_cast<std::uint8_t>(rng());
        }
        std::string expected_text;
        for (auto b : bytes) {
            expected_text += "0123456789abcdef"[b >> 4];
            expected_text += "0123456789abcdef"[b & 15];
        }
        // Mixed-case text of the same bytes, as a reader must accept.
        std::string mixed = expected_text;
        for (auto &c : mixed) {
            if (c >= 'a' && (rng() & 1)) {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        for (const auto &k : kernels) {
            // One spare byte on each side catches writes past the range.
            std::string text(2 * size + 2, '#');
            k.encode(bytes.data(), size, &text[1]);
            expect(text == "#" + expected_text + "#", k.name, "encode", size);

            expect(k.all_hex_digits(mixed.data(), mixed.size()), k.name, "check good", size);
            std::vector<std::uint8_t> out(size + 2, 0x5a);
            const bool ok = k.decode(mixed.data(), mixed.size(), &out[1]);
            expect(ok && std::vector<std::uint8_t>(out.begin() + 1, out.end() - 1) == bytes &&
                       out.front() == 0x5a && out.back() == 0x5a,
                   k.name, "decode", size);
        }
        // Every byte value, at the first, a middle and the last position of an odd-sized and
        // an even-sized text: accepted exactly when it is a digit, by the check and (on the
        // even-sized text) by decode.
        for (std::size_t text_size : {size, size + 1}) {
            if (text_size == 0) {
                continue;
            }
            std::string text(text_size, '0');
            for (auto &c : text) {
                c = digits[rng() % 22];
            }
            std::vector<std::uint8_t> out(text_size / 2);
            for (std::size_t position : {std::size_t{0}, text_size / 2, text_size - 1}) {
                for (int value = 0; value < 256; ++value) {
                    std::string probe = text;
                    probe[position] = static_cast<char>(value);
                    const bool expected = is_digit(static_cast<unsigned char>(value));
                    for (const auto &k : kernels) {
                        expect(k.all_hex_digits(probe.data(), probe.size()) == expected, k.name,
                               "check byte", text_size);
                        if (text_size % 2 == 0) {
                            expect(k.decode(probe.data(), probe.size(), out.data()) == expected,
                                   k.name, "decode byte", text_size);
                        }
                    }
                }
            }
        }
    }
    // decode of every digit pair.
    std::string pairs;
    std::vector<std::uint8_t> expected;
    for (char high : std::string(digits)) {
        for (char low : std::string(digits)) {
            pairs += high;
            pairs += low;
            expected.push_back(
                static_cast<std::uint8_t>(16 * value_of(static_cast<unsigned char>(high)) +
                                          value_of(static_cast<unsigned char>(low))));
        }
    }
    for (const auto &k : kernels) {
        std::vector<std::uint8_t> out(expected.size());
        const bool ok = k.decode(pairs.data(), pairs.size(), out.data());
        expect(ok && out == expected, k.name, "decode pairs", pairs.size());
    }

    // Bytes that are digits but for one bit (the top one included, which a lookup of seven
    // bits cannot see) and the neighbours of each digit range, in every position of a text long
    // enough for the main loop of every set, with a tail after it.
    {
        std::string text(1024 + 256 + 14, '0');
        for (auto &c : text) {
            c = digits[rng() % 22];
        }
        std::vector<std::uint8_t> out(text.size() / 2);
        for (int value : {0x00, int{'/'}, int{':'}, int{'@'}, int{'G'}, int{'`'}, int{'g'}, 0x7f,
                          0x80, 0xb0, 0xb9, 0xc1, 0xc6, 0xe1, 0xe6, 0xff}) {
            for (std::size_t position = 0; position < text.size(); ++position) {
                std::string probe = text;
                probe[position] = static_cast<char>(value);
                for (const auto &k : kernels) {
                    expect(!k.all_hex_digits(probe.data(), probe.size()), k.name,
                           "check byte anywhere", position);
                    expect(!k.decode(probe.data(), probe.size(), out.data()), k.name,
                           "decode byte anywhere", position);
                }
            }
        }
    }

    // The run-time choice: never a set whose features the CPU lacks, and the best it has.
    using hexkernels::best_for;
    constexpr unsigned kAllFeatures =
        hexkernels::kAvx2 | hexkernels::kAvx512 | hexkernels::kAvx512Vbmi;
    for (unsigned features = 0; features <= kAllFeatures; ++features) {
        const auto &chosen = best_for(features);
        expect((chosen.needs & ~features) == 0, chosen.name, "chosen for a CPU lacking it",
               features);
        for (const auto &set : hexkernels::kKernelSets) {
            if (&set == &chosen) {
                break;
            }
            expect((set.needs & ~features) != 0, set.name, "passed over though runnable",
                   features);
        }
    }
    for (const auto &c : kCpuidCases) {
        expect(hexkernels::features_from(c.bits) == c.features, c.what, "features from cpuid",
               hexkernels::features_from(c.bits));
    }
#if defined(HEXKERNELS_X86)
    expect(hexkernels::cpu_features() == features_from_cpuid(), "cpu_features", "against cpuid",
           hexkernels::cpu_features());
    const long from_linux = features_from_proc_cpuinfo();
    expect(from_linux < 0 || hexkernels::cpu_features() == static_cast<unsigned>(from_linux),
           "cpu_features", "against /proc/cpuinfo", hexkernels::cpu_features());
#endif
    expect(&hexkernels::best() == &best_for(hexkernels::cpu_features()), hexkernels::best().name,
           "dispatch", 0);

    std::printf("kernel sets checked:");
    for (const auto &k : kernels) {
        std::printf(" %s", k.name);
    }
    std::printf("\nchosen: %s\n%ld passed, %ld failed\n", hexkernels::best().name,
                checks - failures, failures);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
