// A walk over a pickle's opcodes that loads nothing: the largest memo index that its PUT,
// BINPUT and LONG_BINPUT opcodes name, so that a caller can refuse a pickle whose load would
// grow the memo beyond what its size warrants (CPython's C unpickler grows its memo array to
// twice the index that a PUT names, and fills it with zeros).
//
// Plain C++17 with no Python in it, so that a C++ test or fuzzer can include it.
//
// The opcodes are read as the C unpickler reads them, from the first byte, with every opcode of
// protocols 0 to 5 and its argument. The walk ends at STOP, at an unknown opcode, at input that
// ends inside an opcode, and at an argument that the unpickler refuses (a negative BINSTRING or
// LONG4 length, a PUT line that is not a non-negative decimal number): the load fails there too,
// so nothing after it is ever read. Elsewhere the walk goes on where the unpickler might fail for
// a reason of its own (an empty stack, a bad float, an unknown protocol number, a frame longer
// than the rest of the input): going on can only find more indices, never fewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace picklewalk {

// The answer for a PUT whose decimal index does not fit: no memo can be that large.
inline constexpr std::int64_t kHugeIndex = std::numeric_limits<std::int64_t>::max();

namespace detail {

// How an opcode's argument is laid out, and so how the walk steps over it.
enum class Arg : std::uint8_t {
    End,           // STOP, or no opcode of the unpickler's: the load ends here
    Bare,          // no argument
    Fixed,         // `size` bytes
    Counted,       // an unsigned little-endian length of `size` bytes, then that many bytes
    SignedCounted, // as Counted, but the 4-byte length is signed and a negative one refused
    Line,          // text up to and including a newline
    TwoLines,      // two such lines (GLOBAL and INST: module, then name)
    PutLine,       // PUT: a line with the index in decimal
    PutFixed,      // BINPUT and LONG_BINPUT: an unsigned little-endian index of `size` bytes
};

struct Layout {
    Arg arg = Arg::End;
    std::uint8_t size = 0;
};

constexpr std::array<Layout, 256> make_layouts() {
    std::array<Layout, 256> layouts{};
    const auto set = [&layouts](char opcode, Arg arg, std::uint8_t size = 0) {
        layouts[static_cast<unsigned char>(opcode)] = Layout{arg, size};
    };
    // Protocol 0 and 1: the text and the first binary opcodes.
    for (char opcode : {'(', '0', '1', '2', 'N', 'R', 'Q', ')', ']', '}', 'a', 'b', 'd', 'e', 'l',
                        'o', 's', 't', 'u'}) {
        set(opcode, Arg::Bare);
    }
    set('.', Arg::End); // STOP
    for (char opcode : {'I', 'L', 'F', 'S', 'V', 'P', 'g'}) {
        set(opcode, Arg::Line); // INT, LONG, FLOAT, STRING, UNICODE, PERSID, GET
    }
    set('c', Arg::TwoLines); // GLOBAL
    set('i', Arg::TwoLines); // INST
    set('p', Arg::PutLine);
    set('J', Arg::Fixed, 4);         // BININT
    set('K', Arg::Fixed, 1);         // BININT1
    set('M', Arg::Fixed, 2);         // BININT2
    set('G', Arg::Fixed, 8);         // BINFLOAT
    set('h', Arg::Fixed, 1);         // BINGET
    set('j', Arg::Fixed, 4);         // LONG_BINGET
    set('q', Arg::PutFixed, 1);      // BINPUT
    set('r', Arg::PutFixed, 4);      // LONG_BINPUT
    set('U', Arg::Counted, 1);       // SHORT_BINSTRING
    set('T', Arg::SignedCounted, 4); // BINSTRING
    set('X', Arg::Counted, 4);       // BINUNICODE
    // Protocol 2.
    set('\x80', Arg::Fixed, 1); // PROTO
    for (char opcode : {'\x81', '\x85', '\x86', '\x87', '\x88', '\x89'}) {
        set(opcode, Arg::Bare); // NEWOBJ, TUPLE1, TUPLE2, TUPLE3, NEWTRUE, NEWFALSE
    }
    set('\x82', Arg::Fixed, 1);         // EXT1
    set('\x83', Arg::Fixed, 2);         // EXT2
    set('\x84', Arg::Fixed, 4);         // EXT4
    set('\x8a', Arg::Counted, 1);       // LONG1
    set('\x8b', Arg::SignedCounted, 4); // LONG4
    // Protocol 3.
    set('B', Arg::Counted, 4); // BINBYTES
    set('C', Arg::Counted, 1); // SHORT_BINBYTES
    // Protocol 4.
    set('\x8c', Arg::Counted, 1); // SHORT_BINUNICODE
    set('\x8d', Arg::Counted, 8); // BINUNICODE8
    set('\x8e', Arg::Counted, 8); // BINBYTES8
    for (char opcode : {'\x8f', '\x90', '\x91', '\x92', '\x93', '\x94'}) {
        set(opcode, Arg::Bare); // EMPTY_SET, ADDITEMS, FROZENSET, NEWOBJ_EX, STACK_GLOBAL, MEMOIZE
    }
    // FRAME: its length is only an argument here; the frame's contents are walked as opcodes.
    set('\x95', Arg::Fixed, 8);
    // Protocol 5.
    set('\x96', Arg::Counted, 8); // BYTEARRAY8
    set('\x97', Arg::Bare);       // NEXT_BUFFER
    set('\x98', Arg::Bare);       // READONLY_BUFFER
    return layouts;
}

inline constexpr std::array<Layout, 256> kLayouts = make_layouts();

inline std::uint64_t read_le(const unsigned char *bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The whitespace that CPython's int parsing skips around the digits (Py_ISSPACE: ASCII only).
inline bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The index that a PUT line names, as the C unpickler reads it: the line, newline included,
// goes to PyLong_FromString(line, NULL, 10), which sees it only up to its first NUL byte and
// accepts whitespace around the number, one sign, and digits with single underscores between
// them; a negative index is refused. An index too large for int64 saturates to kHugeIndex
// (the unpickler refuses those, or fails to allocate for them). False for a refused line.
inline bool parse_put_line(const unsigned char *begin, const unsigned char *end,
                           std::int64_t &index) {
    if (const void *nul = std::memchr(begin, '\0', static_cast<std::size_t>(end - begin))) {
        end = static_cast<const unsigned char *>(nul);
    }
    const unsigned char *p = begin;
    while (p != end && is_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !is_digit(*p)) {
        return false; // no digits, or a leading underscore
    }
    std::int64_t value = 0;
    while (p != end) {
        if (*p == '_') {
            ++p; // one underscore, which a digit must follow
            if (p == end || !is_digit(*p)) {
                return false;
            }
        } else if (!is_digit(*p)) {
            break;
        }
        const int digit = *p - '0';
        value = value > (kHugeIndex - digit) / 10 ? kHugeIndex : value * 10 + digit;
        ++p;
    }
    while (p != end && is_space(*p)) {
        ++p;
    }
    if (p != end || (negative && value != 0)) {
        return false;
    }
    index = value;
    return true;
}

} // namespace detail

// The largest memo index that the PUT, BINPUT and LONG_BINPUT opcodes of the pickle in
// data[0, size) name before the walk ends (see above), or -1 for none. Reads no byte outside
// the buffer: every length is checked against the bytes left, by subtraction. Where work is
// given, it gets the walk's work: one for each opcode, and each byte that a search for a line's
// end or a NUL byte looked at (so that tests can hold it to the input's size: no byte is looked
// at more than a few times, however the input is made).
inline std::int64_t largest_memo_index(const unsigned char *data, std::size_t size,
                                       std::size_t *work = nullptr) {
    using detail::Arg;
    std::int64_t largest = -1;
    std::size_t pos = 0;
    std::size_t searched = 0; // bytes that memchr looked at
    // The end of the line that starts at pos, past its newline, or 0 for none (a line's end is
    // never 0, as an opcode comes before it).
    const auto line_end = [data, size, &searched](std::size_t start) -> std::size_t {
        const void *newline = std::memchr(data + start, '\n', size - start);
        const std::size_t end =
            newline == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data) + 1;
        searched += (end == 0 ? size : end) - start;
        return end;
    };
    std::size_t opcodes = 0;
    const auto done = [&]() {
        if (work != nullptr) {
            *work = opcodes + searched;
        }
        return largest;
    };
    while (pos < size) {
        const detail::Layout layout = detail::kLayouts[data[pos]];
        ++pos;
        ++opcodes;
        const std::size_t left = size - pos;
        switch (layout.arg) {
        case Arg::End:
            return done();
        case Arg::Bare:
            break;
        case Arg::Fixed:
            if (left < layout.size) {
                return done();
            }
            pos += layout.size;
            break;
        case Arg::Counted:
        case Arg::SignedCounted: {
            if (left < layout.size) {
                return done();
            }
            std::uint64_t length = detail::read_le(data + pos, layout.size);
            pos += layout.size;
            if (layout.arg == Arg::SignedCounted && length >= (std::uint64_t{1} << 31)) {
                return done(); // a negative length: "... has negative byte count"
            }
            if (length > size - pos) {
                return done();
            }
            pos += static_cast<std::size_t>(length);
            break;
        }
        case Arg::Line:
        case Arg::TwoLines:
        case Arg::PutLine: {
            const std::size_t end = line_end(pos);
            if (end == 0) {
                return done();
            }
            if (layout.arg == Arg::PutLine) {
                std::int64_t index = 0;
                searched += end - pos; // parse_put_line's search for a NUL byte
                if (!detail::parse_put_line(data + pos, data + end, index)) {
                    return done();
                }
                largest = index > largest ? index : largest;
            }
            pos = end;
            if (layout.arg == Arg::TwoLines) {
                pos = line_end(pos);
                if (pos == 0) {
                    return done();
                }
            }
            break;
        }
        case Arg::PutFixed: {
            if (left < layout.size) {
                return done();
            }
            const auto index = static_cast<std::int64_t>(detail::read_le(data + pos, layout.size));
            largest = index > largest ? index : largest;
            pos += layout.size;
            break;
        }
        }
    }
    return done(); // the input ended before its STOP
}

} // namespace picklewalk
