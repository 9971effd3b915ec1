// Throughput of each hex kernel set this CPU runs, next to a memcpy of the same output size (for
// encode) or input size (for decode, which reads the text once and writes half as much).
//
// Buffers are allocated and touched once, then each kernel runs over them repeatedly; the best
// of several rounds is kept. Under an emulator (qemu) the figures mean nothing.
#include "hex_kernels.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// check and decode results are stored in this volatile, so the compiler cannot drop those calls as
// unused.
volatile unsigned sink;

// Best seconds per call of work() over `rounds` rounds of about `budget` seconds each.
template <typename Work> double best_seconds(Work work, int rounds, double budget) {
    using clock = std::chrono::steady_clock;
    auto time = [&](long calls) {
        const auto start = clock::now();
        for (long i = 0; i < calls; ++i) {
            work();
        }
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    // One timed call sizes the batch: calls = budget / once. With a budget of 0.05 s and a 0.001 s
    // call, that is 50 calls per round. A call slower than the budget runs once, and once is
    // floored at 1e-9 so the division never divides by zero.
    const double once = time(1);
    const long calls = once > budget ? 1 : static_cast<long>(budget / (once > 1e-9 ? once : 1e-9));
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        // Each round's time is averaged per call over the batch. Only the smallest round is kept,
        // since interference can only make a round slower.
        const double seconds = time(calls) / static_cast<double>(calls);
        best = seconds < best ? seconds : best;
    }
    return best;
}

// Takes the text after ": " on the first "model name" line. A missing file or a missing line gives
// "unknown CPU".
std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown CPU";
}

// Sizes from 1 MiB up are shown in whole MiB, smaller ones in whole KiB, truncated. For example,
// 4096 gives "4 KiB" and 64 << 20 gives "64 MiB".
std::string label(std::size_t size) {
    return size >= (1u << 20) ? std::to_string(size >> 20) + " MiB"
                              : std::to_string(size >> 10) + " KiB";
}

} // namespace

int main(int argc, char **argv) {
    // Only an exact "--quick" as the first argument shortens the run, to 2 rounds of 0.01 s.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 5;
    const double budget = quick ? 0.01 : 0.05;
    std::printf("hex kernel throughput on %s (GB/s of pickle bytes; ratio = kernel time / memcpy "
                "time of the text's size: encode's output, decode's input; decode checks and "
                "converts in one pass). Under an emulator such as qemu these figures mean "
                "nothing.\n\n",
                cpu_model().c_str());
    std::printf(
        "| set | size | encode | ratio to memcpy | check | fused decode | ratio to memcpy |\n"
        "|---|---|---|---|---|---|---|\n");
    // A kernel set is skipped when its needs mask has any bit that this CPU's features lack.
    const unsigned features = hexkernels::cpu_features();
    for (std::size_t size : {std::size_t{4} << 10, std::size_t{64} << 10, std::size_t{1} << 20,
                             std::size_t{64} << 20}) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The bytes follow a fixed, varied pattern from the index, so every run encodes the
            // same input.
            bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        }
        std::vector<char> text(2 * size);
        std::vector<char> copy(2 * size);
        std::vector<std::uint8_t> back(size);
        // The text is made once by the scalar encoder, so check and decode always read valid hex
        // of 2 * size characters.
        hexkernels::scalar::encode(bytes.data(), size, text.data());
        // The 64 MiB buffers always get 2 rounds, even without --quick.
        const int size_rounds = size >= (std::size_t{64} << 20) ? 2 : rounds;
        // This memcpy of the text's 2 * size bytes is the denominator of both ratio columns.
        const double copy_text = best_seconds(
            [&] { std::memcpy(copy.data(), text.data(), 2 * size); }, size_rounds, budget);
        for (const auto &set : hexkernels::kKernelSets) {
            if ((set.needs & ~features) != 0) {
                continue;
            }
            const double encode = best_seconds(
                [&] { set.encode(bytes.data(), size, copy.data()); }, size_rounds, budget);
            const double check = best_seconds(
                [&] { sink = set.all_hex_digits(text.data(), 2 * size); }, size_rounds, budget);
            const double decode =
                best_seconds([&] { sink = set.decode(text.data(), 2 * size, back.data()); },
                             size_rounds, budget);
            // All three GB/s columns count pickle bytes, size. For example, 1 MiB encoded in 100
            // µs gives 1048576 / 1e-4 / 1e9 = 10.49.
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", set.name,
                        label(size).c_str(), static_cast<double>(size) / encode / 1e9,
                        encode / copy_text, static_cast<double>(size) / check / 1e9,
                        static_cast<double>(size) / decode / 1e9, decode / copy_text);
            // Each row is flushed as soon as it is measured, so a long run shows its rows as they
            // finish.
            std::fflush(stdout);
        }
        // The memcpy row counts the 2 * size bytes it actually copied and labels that size.
        std::printf("| memcpy | %s | %.2f (of %s) | | | | |\n", label(size).c_str(),
                    static_cast<double>(2 * size) / copy_text / 1e9, label(2 * size).c_str());
    }
    return EXIT_SUCCESS;
}
