// A plan's shape: bytes that hold everything of a plan (pickle_plan.h) that a restricted loader
// judges, and nothing else, so that the loader can remember its judgement by them. Texts that
// differ only in the values their calls are given at the load (a datetime's bytes, a dict's
// items) have one shape and are judged once.
//
// Two plans of one shape have the same globals (their spelling, roles and protocols), the same
// targets and the same calls, described alike: each description is written as the Python side
// reads it (describe in _unhex.cpp), to the same depth, each literal by its opcode and the bytes
// its value is read from. A record that several descriptions share is written once at each depth
// and referred to after that, so that a shape grows with the records, never with the paths
// through them.
//
// Plain C++17 with no Python in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pickle_plan.h"

namespace pickleplan {

// How deep a call's or a target's description goes; below it, records are described as unknown.
inline constexpr int kDescribedDepths = 5;

// Where a literal's value is read from: its opcode's argument past any length field. Only for
// the opcodes whose value a restricted loader weighs (numbers, text, bytes, None, the booleans);
// the others are `known` false, and are described by their kind alone.
struct LiteralBytes {
    bool known = false;
    std::size_t at = 0;
    std::size_t length = 0;
};

inline LiteralBytes literal_bytes(const unsigned char *data, std::size_t size,
                                  const Record &record) {
    const std::size_t pos = record.pos;
    const auto counted = [&](std::size_t width) {
        const std::uint64_t length = picklewalk::detail::read_le(data + pos, width);
        const std::size_t left = size - pos - width; // the pass read the length within data
        return LiteralBytes{true, pos + width,
                            length < left ? static_cast<std::size_t>(length) : left};
    };
    switch (record.op) {
    case 'N':
    case 0x88: // NEWTRUE
    case 0x89: // NEWFALSE
        return LiteralBytes{true, pos, 0};
    case 'K':
        return LiteralBytes{true, pos, 1};
    case 'M':
        return LiteralBytes{true, pos, 2};
    case 'J':
        return LiteralBytes{true, pos, 4};
    case 'G':
        return LiteralBytes{true, pos, 8};
    case 0x8a: // LONG1
    case 0x8c: // SHORT_BINUNICODE
    case 'C':  // SHORT_BINBYTES
        return counted(1);
    case 0x8b: // LONG4
    case 'X':  // BINUNICODE
    case 'B':  // BINBYTES
        return counted(4);
    case 0x8d: // BINUNICODE8
    case 0x8e: // BINBYTES8
        return counted(8);
    case 'F':   // FLOAT: the line, as UNICODE's
    case 'V': { // UNICODE: the line, whose newline the pass found
        const void *newline = std::memchr(data + pos, '\n', size - pos);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data)
                    : size;
        return LiteralBytes{true, pos, end - pos};
    }
    default:
        return LiteralBytes{};
    }
}

namespace detail {

class Shape {
  public:
    Shape(const Plan &plan, const unsigned char *data, std::size_t size, std::string &out)
        : plan_(plan), data_(data), size_(size), out_(out),
          written_(plan.targets.empty() && plan.calls.empty()
                       ? 0
                       : plan.records.size() * kDescribedDepths,
                   0) {}

    void write() {
        out_.clear();
        if (plan_.stop == Stop::End && plan_.globals.empty() && plan_.targets.empty() &&
            plan_.calls.empty()) {
            return; // nothing to judge: the text's own values alone
        }
        put(static_cast<unsigned char>(plan_.stop));
        for (const Global &global : plan_.globals) {
            put(global.op);
            put(global.roles);
            put(global.protocol);
            global_part(global, global.module, global.line1, global.len1);
            global_part(global, global.name, global.line2, global.len2);
        }
        for (const Target &target : plan_.targets) {
            put('t');
            put(target.op);
            describe(target.record, 0);
        }
        for (const NewCall &call : plan_.calls) {
            put('c');
            put(call.op);
            describe(call.record, 0);
        }
        for (const StateGiven &given : plan_.states) {
            put('b');
            describe(given.target, 0);
            put(given.shared ? 1 : 0);
            state(given.state);
        }
    }

  private:
    const Plan &plan_;
    const unsigned char *data_;
    std::size_t size_;
    std::string &out_;
    std::vector<std::uint32_t> written_; // per record and depth: 1 + its number, 0 if not yet
    std::uint32_t count_ = 0;

    void put(unsigned char byte) {
        out_.push_back(static_cast<char>(byte));
    }

    void put_number(std::uint64_t value) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<char>(value >> (8 * i));
        }
        out_.append(bytes, 8);
    }

    void put_bytes(std::size_t at, std::size_t length) {
        put_number(length);
        out_.append(reinterpret_cast<const char *>(data_ + at), length);
    }

    // GLOBAL and INST: the line; STACK_GLOBAL: the operand's literal, or nothing the loader can
    // name.
    void global_part(const Global &global, std::uint32_t operand, std::size_t line,
                     std::size_t length) {
        if (global.op != 0x93) {
            put_bytes(line, length);
            return;
        }
        const Record &record = plan_.records[operand];
        if (record.kind != Kind::Literal) {
            put('?');
            return;
        }
        literal(record);
    }

    void literal(const Record &record) {
        put(record.op);
        const LiteralBytes bytes = literal_bytes(data_, size_, record);
        if (bytes.known) {
            put_bytes(bytes.at, bytes.length);
        }
    }

    // A state as the Python side reads it (describe_state in _unhex.cpp): a dict of the text's by
    // its entries, each literal by its opcode and the bytes its value is read from (a number
    // written as text by its line); any other state as described.
    void state(std::uint32_t index) {
        const Record &record = plan_.records[index];
        if (record.kind != Kind::Dict) {
            describe(index, 0);
            return;
        }
        put('d');
        put_number(record.count);
        put_number(record.entries);
        const std::size_t kept = record.kept_entries();
        for (std::size_t i = 0; i < kept; ++i) {
            const Record &slot = plan_.records[record.items[i]];
            if (slot.kind != Kind::Literal) {
                inner(record.items[i], 1);
            } else if (slot.op == 'I' || slot.op == 'L') {
                put(slot.op);
                const void *newline = std::memchr(data_ + slot.pos, '\n', size_ - slot.pos);
                const std::size_t end =
                    newline ? static_cast<std::size_t>(
                                  static_cast<const unsigned char *>(newline) - data_)
                            : size_;
                put_bytes(slot.pos, end - slot.pos);
            } else {
                put(static_cast<unsigned char>(slot.kind));
                literal(slot);
            }
        }
    }

    void inner(std::uint32_t index, int depth) {
        if (index == kNone) {
            put('n');
            return;
        }
        describe(index, depth);
    }

    void describe(std::uint32_t index, int depth) {
        if (index == kNone || depth >= kDescribedDepths) {
            put('?');
            return;
        }
        std::uint32_t &written = written_[static_cast<std::size_t>(index) * kDescribedDepths +
                                          static_cast<std::size_t>(depth)];
        if (written != 0) {
            put('=');
            put_number(written - 1);
            return;
        }
        written = ++count_;
        const Record &record = plan_.records[index];
        put(static_cast<unsigned char>(record.kind));
        switch (record.kind) {
        case Kind::Literal:
            literal(record);
            break;
        case Kind::Tuple: {
            put_number(record.count);
            const std::size_t kept = record.count < kMaxItems ? record.count : kMaxItems;
            for (std::size_t i = 0; i < kept; ++i) {
                inner(record.items[i], depth + 1);
            }
            break;
        }
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Frozenset:
            put_number(record.count);
            break;
        case Kind::Global:
            put_number(record.ref);
            break;
        case Kind::Call:
            inner(record.ref, depth + 1);
            inner(record.args, depth + 1);
            break;
        case Kind::New:
            inner(record.ref, depth + 1);
            inner(record.args, depth + 1);
            inner(record.kwargs, depth + 1);
            break;
        default:
            break;
        }
    }
};

} // namespace detail

// The shape of plan, read from the pickle in data[0, size) that it was made of, into out (its
// contents replaced): its stop, then its globals, targets and calls; empty where the plan has
// none of them and the pass ended at the load's end.
inline void shape_into(const Plan &plan, const unsigned char *data, std::size_t size,
                       std::string &out) {
    detail::Shape(plan, data, size, out).write();
}

} // namespace pickleplan
