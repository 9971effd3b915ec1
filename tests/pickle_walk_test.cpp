// The walk of pickle_walk.h, the pass of pickle_plan.h and its shape (plan_shape.h) over inputs
// held in heap blocks of exactly their size, built with AddressSanitizer and
// UndefinedBehaviorSanitizer (make test-walk), so that a read of even one byte past the input, or
// past the pass's own stack and records, fails: every prefix of pickles with every opcode and
// argument kind, and random mutants of them. What the walk answers is tested against the standard
// library in tests/test_memo_index.py, and the pass against the C unpickler in tests/test_plan.py;
// here only a few answers are checked, and that neither reads outside what it owns.
#include "pickle_plan.h"
#include "pickle_walk.h"
#include "plan_shape.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

int failures = 0;

std::int64_t walk(const std::string &data) {
    // A block of exactly the input's size, which ASan guards on both sides.
    const std::unique_ptr<unsigned char[]> block(new unsigned char[data.size()]);
    std::copy(data.begin(), data.end(), block.get());
    const pickleplan::Plan plan = pickleplan::plan(block.get(), data.size(), 1 << 16, 1000);
    if (plan.end > data.size()) {
        std::printf("FAIL the pass ended at %zu, past %zu bytes\n", plan.end, data.size());
        ++failures;
    }
    std::string shape; // reads the literals the plan's records point at
    pickleplan::shape_into(plan, block.get(), data.size(), shape);
    return picklewalk::largest_memo_index(block.get(), data.size());
}

std::size_t work(const std::string &data) {
    std::size_t done = 0;
    picklewalk::largest_memo_index(reinterpret_cast<const unsigned char *>(data.data()),
                                   data.size(), &done);
    return done;
}

void expect(const char *what, std::int64_t found, std::int64_t expected) {
    if (found != expected) {
        std::printf("FAIL %s: %lld, expected %lld\n", what, static_cast<long long>(found),
                    static_cast<long long>(expected));
        ++failures;
    }
}

// The bytes of a string literal, NUL bytes included, less the terminating one.
template <std::size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string join(std::initializer_list<std::string> pieces) {
    std::string joined;
    for (const std::string &piece : pieces) {
        joined += piece;
    }
    return joined;
}

} // namespace

int main() {
    // Every opcode of protocols 0 to 5 once, with an argument of each kind; the PUTs name 1, 2, 3.
    // (An octal escape where a hex one would take the letter after it.)
    const std::string all_opcodes = join({
        bytes("\x80\x05"),
        bytes("\x95\0\0\0\0\0\0\0\0"),
        "(",
        "I1\n",
        bytes("J\0\0\0\0"),
        bytes("K\0"),
        bytes("M\0\0"),
        "L1\n",
        bytes("\x8a\x01\0"),
        bytes("\x8b\x01\0\0\0\0"),
        "S'a'\n",
        bytes("T\x01\0\0\0a"),
        "U\001a",
        bytes("B\x01\0\0\0a"),
        "C\001a",
        bytes("\x8e\x01\0\0\0\0\0\0\0a"),
        bytes("\x96\x01\0\0\0\0\0\0\0a"),
        "\x97",
        "\x98",
        "N",
        "\x88",
        "\x89",
        "Va\n",
        "\x8c\001a",
        bytes("X\x01\0\0\0a"),
        bytes("\x8d\x01\0\0\0\0\0\0\0a"),
        "F1.0\n",
        bytes("G\0\0\0\0\0\0\0\0"),
        "]",
        "a",
        "e",
        "l",
        ")",
        "t",
        "\x85",
        "\x86",
        "\x87",
        "}",
        "d",
        "s",
        "u",
        "\x8f",
        "\x90",
        "\x91",
        "0",
        "2",
        "(",
        "1",
        "g1\n",
        bytes("h\0"),
        bytes("j\0\0\0\0"),
        "p1\n",
        "q\x02",
        bytes("r\x03\0\0\0"),
        "\x94",
        bytes("\x82\0"),
        bytes("\x83\0\0"),
        bytes("\x84\0\0\0\0"),
        "cm\nn\n",
        "\x93",
        "R",
        "b",
        "im\nn\n",
        "o",
        "\x81",
        "\x92",
        "Pa\n",
        "Q",
        ".",
    });
    const std::vector<std::string> pickles = {
        all_opcodes,
        bytes("\x80\x04Nr\0\0\0\x05") + "0N.",
        bytes("Np 1_2 \nq\x01p9\x00x\nT\x05\0\0\0r\xff\xff\xff\xffp-1\n."),
        bytes("NT\xff\xff\xff\xff\x8b\x00\x00\x00\x80\x8e\xff\xff\xff\xff\xff\xff\xff\xff."),
        // Pops below a mark, which the unpickler refuses and the pass goes past: what reads at
        // the mark afterwards must not read past the stack.
        bytes("NN(Rt") + "NN(R1" + "NN(Ro" + "NN(Rl" + "NN(Re" + "NN(Ru" + "NN(R\x91" +
            "NN(R\x90.",
        // BUILD gives an object a dict that APPENDS acted on: its entries are no longer what
        // SETITEM(S) put in, and the shape reads none of them (it read past the records).
        bytes("\x80\x02cm\nn\n)R}(K\001eb."),
    };
    expect("all opcodes", walk(all_opcodes), 3);
    expect("LONG_BINPUT", walk(pickles[1]), 0x05000000);
    expect("PUT lines", walk(pickles[2]), 12);

    for (const std::string &pickle : pickles) {
        std::int64_t largest = -1;
        for (std::size_t end = 0; end <= pickle.size(); ++end) {
            // A longer prefix can only find more.
            const std::int64_t found = walk(pickle.substr(0, end));
            if (found < largest) {
                std::printf("FAIL prefix of %zu bytes: %lld after %lld\n", end,
                            static_cast<long long>(found), static_cast<long long>(largest));
                ++failures;
            }
            largest = found;
        }
    }

    // Mutants: bytes replaced, inserted (among them the ones that start arguments), and cut.
    std::mt19937 random(20261213);
    const std::string starts = "pqrTUBCX\x8a\x8b\x8c\x8d\x8e\x95\x96"
                               "cigIF\n.(012tldeusabRo\x81\x92\x93\x94\x90\x91\x85\x86\x87h";
    for (int round = 0; round < 200000; ++round) {
        std::string mutant = pickles[random() % pickles.size()];
        for (unsigned edits = 1 + random() % 4; edits > 0; --edits) {
            const std::size_t at = random() % (mutant.size() + 1);
            switch (random() % 4) {
            case 0:
                if (at < mutant.size()) {
                    mutant[at] = static_cast<char>(random());
                }
                break;
            case 1:
                mutant.insert(at, 1, starts[random() % starts.size()]);
                break;
            case 2:
                mutant.erase(at, random() % 8);
                break;
            default:
                mutant.resize(at);
            }
        }
        walk(mutant);
    }

    // Inputs made to have the walk look again at what it looked at (lines and lengths that run
    // to the end, many times over): its work, counted, grows as the input does, never faster,
    // and stays within a few looks at each byte.
    const auto times = [](const std::string &piece, std::size_t count) {
        std::string made;
        for (std::size_t i = 0; i < count; ++i) {
            made += piece;
        }
        return made;
    };
    const std::size_t n = 1 << 16;
    const std::vector<std::string (*)(std::size_t)> hostile = {
        [](std::size_t size) { return "p" + std::string(size, '9') + "\n."; },
        [](std::size_t size) { return std::string(size, 'I'); },
        [](std::size_t size) { return std::string(size, 'p'); },
        [](std::size_t size) { return std::string(size, 'c'); },
        [](std::size_t size) { return "(" + std::string(size, 'q'); },
    };
    for (std::size_t family = 0; family < hostile.size(); ++family) {
        const std::size_t once = work(hostile[family](n));
        const std::size_t twice = work(hostile[family](2 * n));
        if (twice > 2 * once + 2 || twice > 3 * (2 * n + 3)) {
            std::printf("FAIL hostile input %zu: work %zu at %zu bytes, %zu at twice that\n",
                        family, once, n, twice);
            ++failures;
        }
    }
    for (const std::string &piece :
         {bytes("p1\0"), bytes("q\x01"), bytes("p1\n"), bytes("c\n\n")}) {
        const std::size_t once = work(times(piece, n));
        const std::size_t twice = work(times(piece, 2 * n));
        if (twice > 2 * once + 2 || twice > 3 * 2 * n * piece.size()) {
            std::printf("FAIL repeated %zu-byte piece: work %zu, then %zu at twice the size\n",
                        piece.size(), once, twice);
            ++failures;
        }
    }

    if (failures != 0) {
        return EXIT_FAILURE;
    }
    std::printf(
        "pickle walk and plan: every prefix and 200000 mutants read within their bounds\n");
    return EXIT_SUCCESS;
}
