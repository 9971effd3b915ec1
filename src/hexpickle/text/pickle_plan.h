// A pass over a pickle's opcodes that loads nothing and tells, before anything is imported or
// called, what each object on the unpickler's stack will be: a value the text writes (a number,
// a string, a container it fills), a global, or what a call, NEWOBJ, INST or OBJ makes of which
// global. From that it records, for a restricted loader to judge:
//  - every global the load asks find_class for, in the order it asks, with the roles the text
//    gives it (called, NEWOBJ class, target of a change, plain value);
//  - every object that BUILD, SETITEM(S), APPEND(S) or ADDITEMS acts on that the text did not
//    make itself (its maker, once per object);
//  - every NEWOBJ and NEWOBJ_EX, with the stack records of its arguments, and every call of what
//    another call returned;
//  - where the pass ended, and why it stopped early when the text holds what no restricted load
//    may meet (an extension code, a persistent id, an out-of-band buffer).
//
// The opcodes are read as CPython's C unpickler reads them from a stream (decode's dill.loads
// reads an io.BytesIO), with its stack, its mark stack, its memo and its input buffer: a read that
// runs past the end of the buffer (a FRAME) drops what is left of it and reads afresh from the
// stream, except the contents of bytes and bytearrays, which run on into the stream. The pass ends
// where the load would fail (an unknown opcode, input that ends inside an opcode, a stack or mark
// underflow, a memo key that was never put): nothing after that point ever runs. Wherever it
// cannot tell what the unpickler will do, it says "unknown", which the loader refuses.
//
// Plain C++17 with no Python in it. Memory: one small record a pushed object, one a memo slot,
// one edge an item, argument or state that an object takes in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "pickle_walk.h"

namespace pickleplan {

// What a stack record stands for.
enum class Kind : std::uint8_t {
    Unknown,   // what the pass cannot tell (an out-of-band buffer, ...)
    Literal,   // a number, string, bytes, None or bool of the text; `op` says which opcode
    Tuple,     // a tuple the text builds; its first kMaxItems items are kept
    List,      // a list, dict, set, frozenset the text builds (`op` is the opcode that made it)
    Dict,      //
    Set,       //
    Frozenset, //
    Global,    // the object find_class hands out for global occurrence `ref`
    Call,      // what REDUCE returned: `ref` is the callable's record, `args` the arguments'
    New,       // what NEWOBJ, NEWOBJ_EX, INST or OBJ made: `ref` is the class's record
};

// Roles a global occurrence plays in the text; an occurrence may have several.
enum Role : std::uint8_t {
    kCalled = 1,   // the callable of REDUCE
    kInstance = 2, // the class of INST or OBJ: called, or its __new__ when there are no arguments
    kNewClass = 4, // the class of NEWOBJ or NEWOBJ_EX: its __new__ is called on the class itself
    kTarget = 8,   // acted on by BUILD, SETITEM(S), APPEND(S) or ADDITEMS
    kValue = 16,   // anything else: an argument, an item, a state, the result
};

// Why the pass stopped before the end of the text's load.
enum class Stop : std::uint8_t {
    End,          // the load ends here (STOP, or a failure of the load itself)
    Extension,    // EXT1, EXT2, EXT4: the object comes from copyreg's extension registry
    PersistentId, // PERSID, BINPERSID: the object comes from the caller's persistent_load
    Buffer,       // NEXT_BUFFER: an out-of-band buffer, which decode is never given
    Memo,         // a PUT past the memo's limit (largest_memo says which index)
    AfterState,   // BUILD, an item or an append on an object after BUILD set its state: the
                  // unpickler would find what that state put in the object's __dict__
    Deep,         // tuples nested past the depth limit, which hashing them would recurse through
    Truncated,    // a length past the end of the input, which the unpickler allocates first
    Heavy,        // a tuple, or a call's arguments, reaching more objects than the allowance (each
                  // reference counted): hashing a tuple walks every one; a call may make a tuple;
                  // or all that the load hashes, added up, past it (see Pass::hashing_)
};

// How what an object takes in adds to its weights (Record::hashed and contents).
enum class Adds : std::uint8_t {
    TupleItem,     // hashed += the item's hashed, contents += the item's contents
    FrozensetItem, // both += the item's hashed
    Item,          // an item of a list, dict or set, or one put into an object: contents += hashed
    Given,         // arguments, or a state: both += its contents
};

inline constexpr std::uint32_t kNone = 0xffffffffu;
inline constexpr std::size_t kMaxItems = 4;
inline constexpr std::uint32_t kNotPutIn =
    0xffffffffu; // Record::entries of a dict acted on otherwise

struct Record {
    Kind kind = Kind::Unknown;
    std::uint8_t op = 0;   // the opcode that made it
    bool reported = false; // already listed among the targets
    bool built = false;    // BUILD has set its state: pickle writes nothing after that
    bool referred = false; // taken in by another record, which weighed it as it stood then
    // How deep the tuples and frozensets in it nest, which hashing it recurses through on the C
    // stack: a list, dict or set holds its items' depth (a tuple made of it may hold its items),
    // and what a call or NEWOBJ makes, its arguments' (tuple(list), a named tuple).
    std::uint32_t depth = 0;
    // The objects that hashing it, or comparing it with an equal one, walks, itself included,
    // each reference counted (saturating): a tuple's or frozenset's items, over and over where
    // they repeat (a tuple of two references to a tuple of two ... walks 2**depth); a list, dict
    // or set is one (hashing stops there). What a call makes may be a tuple of what it was
    // given: its arguments' contents; an object whose state BUILD set, that state's too.
    std::uint64_t hashed = 1;
    // What hashing a tuple made of its items would walk: a list's, dict's or set's items'
    // hashed, added up; a tuple's items' contents, so that a call given a tuple of lists is
    // weighed by what is in them; a call's own hashed.
    std::uint64_t contents = 1;
    // Dict: what hashing its keys walks, added up, as BUILD hashes them again where the dict is
    // an object's state (each key put in the object's __dict__).
    std::uint64_t keys = 0;
    std::uint32_t ref = kNone;
    std::uint32_t args = kNone;   // Call, New: the arguments' record (NEWOBJ_EX: positional)
    std::uint32_t kwargs = kNone; // New by NEWOBJ_EX: the keywords' record
    std::uint32_t count = 0;      // containers: items put in so far (saturating)
    // Dict: keys and values put in so far, each counted (saturating below kNotPutIn, which an
    // act other than putting items in sets), the first of them kept in items, in the text's
    // order.
    std::uint32_t entries = 0;
    std::uint32_t items[kMaxItems] = {kNone, kNone, kNone, kNone}; // Tuple: its first items
    std::size_t pos = 0; // Literal: where its opcode's argument starts; others: their opcode

    // How many of a dict's entries items holds: none once an act other than putting items in
    // (APPENDS on a dict, say) made them no longer what SETITEM(S) put in.
    std::size_t kept_entries() const {
        return entries == kNotPutIn ? 0 : std::min<std::size_t>(entries, kMaxItems);
    }
};

struct Global {
    std::size_t pos = 0;          // the opcode (GLOBAL, INST or STACK_GLOBAL)
    std::uint8_t op = 0;          // which of them
    std::uint8_t protocol = 0;    // the protocol in force, for the unpickler's renames
    std::uint8_t roles = 0;       // Role bits
    std::uint32_t module = kNone; // STACK_GLOBAL: the operands' records
    std::uint32_t name = kNone;   //
    std::size_t line1 = 0, len1 = 0, line2 = 0, len2 = 0; // GLOBAL, INST: the two lines
};

struct Target {
    std::uint8_t op;      // BUILD, SETITEM, APPEND, ...
    std::uint32_t record; // what it acts on
};

// A state that BUILD gives an object the text did not make itself: what the unpickler hands the
// object's __setstate__, if it has one, as the text wrote it.
struct StateGiven {
    std::uint32_t target; // the object's record
    std::uint32_t state;  // the state's record
    bool shared;          // another record had taken the state in before BUILD
};

struct NewCall {
    std::uint8_t op;      // NEWOBJ, NEWOBJ_EX, REDUCE (of what a call returned), OBJ, INST
    std::uint32_t record; // the record of what it makes
};

struct Plan {
    std::vector<Record> records;
    std::vector<Global> globals;
    std::vector<Target> targets;
    std::vector<NewCall> calls;     // NEWOBJ/NEWOBJ_EX, and calls of anything but a global
    std::vector<StateGiven> states; // each BUILD on an object the text did not make itself
    Stop stop = Stop::End;
    std::size_t end = 0;  // the offset just past the last opcode the pass read
    bool dropped = false; // a read dropped the rest of a frame (see Pass::take)
    std::int64_t largest_memo = -1;
};

// The unpickler's stack, marks and memo as the pass keeps them: kept between passes by a caller
// that makes many (see plan_into), so that a small pickle's pass allocates nothing.
struct Edge {
    std::uint32_t holder; // the record that takes it in
    std::uint32_t held;
    Adds adds;
};

struct Scratch {
    std::vector<std::uint32_t> stack;
    std::vector<std::size_t> marks;
    std::vector<std::uint32_t> memo;
    std::vector<Edge> edges; // every item, argument and state taken in, in the text's order
};

namespace detail {

class Pass {
  public:
    Pass(Plan &plan, Scratch &scratch, const unsigned char *data, std::size_t size,
         std::uint64_t allowance, std::uint32_t depth_limit, bool weigh_only = false)
        : data_(data), size_(size), allowance_(allowance), depth_limit_(depth_limit),
          weigh_only_(weigh_only), plan_(plan), stack_(scratch.stack), marks_(scratch.marks),
          memo_(scratch.memo), edges_(scratch.edges) {
        plan_.records.clear();
        plan_.globals.clear();
        plan_.targets.clear();
        plan_.calls.clear();
        plan_.states.clear();
        plan_.stop = Stop::End;
        plan_.end = 0;
        plan_.dropped = false;
        plan_.largest_memo = -1;
        stack_.clear();
        marks_.clear();
        memo_.clear();
        edges_.clear();
    }

    void run() {
        std::size_t start = 0;
        while (take(1, start)) {
            const unsigned char op = data_[start];
            if (!step(op, start)) {
                break;
            }
            if ((deep_ && !weigh_only_) || heavy_) {
                plan_.stop = deep_ ? Stop::Deep : Stop::Heavy;
                break;
            }
            plan_.end = pos_;
        }
        if (late_ && !heavy_ && plan_.stop == Stop::End) {
            reweigh();
            plan_.stop = deep_ && !weigh_only_ ? Stop::Deep : heavy_ ? Stop::Heavy : Stop::End;
        }
    }

  private:
    const unsigned char *data_;
    std::size_t size_;
    std::uint64_t allowance_;
    std::uint32_t depth_limit_;
    // Read on past what only a restricted load refuses (extension codes, an object acted on
    // after its state, deep tuples), as the unpickler does, to tell whether hashing meets more
    // than the allowance anywhere in the load (see plan_into).
    bool weigh_only_;
    bool deep_ = false;
    bool heavy_ = false;
    // Something was given its state, or items, after another record took it in: that record's
    // weights are stale, and all are worked out again at the end (see reweigh).
    bool late_ = false;
    // What the load's hashing walks in all: each set item, frozenset item and dict key, weighed
    // as it is put in. Each is within the allowance on its own; a set of a thousand references
    // to one tuple of a thousand references hashes that tuple a thousand times. With them, what
    // no guard of the loader sees hashed at its call: what a callable that the load made holds,
    // at each call of it (a functools.partial holds what it calls its function on), and the keys
    // of each state that BUILD puts in an object's __dict__, hashed again at each BUILD. (What a
    // call of the type that dill's _load_type hands out, or NEWOBJ, is given, the policy charges
    // where the type hashes it, knowing the type: Record::contents, in the call's description.)
    std::uint64_t hashing_ = 0;
    std::size_t pos_ = 0;      // where the next read starts
    std::size_t buffered_ = 0; // the end of the unpickler's input buffer; the stream is read to it
    std::uint8_t protocol_ = 0;
    Plan &plan_;
    std::vector<std::uint32_t> &stack_;
    std::vector<std::size_t> &marks_;
    std::vector<std::uint32_t> &memo_;
    std::vector<Edge> &edges_;
    std::size_t memo_len_ = 0;

    // A new record, made in place (a record built aside and copied in costs more than the rest
    // of an opcode's work); the reference holds until the next record is added.
    Record &add(Kind kind, unsigned char op, std::size_t pos, std::uint32_t &index) {
        index = static_cast<std::uint32_t>(plan_.records.size());
        Record &record = plan_.records.emplace_back();
        record.kind = kind;
        record.op = op;
        record.pos = pos;
        return record;
    }

    std::uint32_t push_new(Kind kind, unsigned char op, std::size_t pos) {
        std::uint32_t index = 0;
        add(kind, op, pos, index);
        stack_.push_back(index);
        return index;
    }

    // The record on top. The unpickler refuses to pop below the last mark in most opcodes; the
    // pass does not, as going on where the load fails can only find more, never less.
    bool top(std::uint32_t &index) const {
        if (stack_.empty()) {
            return false;
        }
        index = stack_.back();
        return true;
    }

    bool pop(std::uint32_t &index) {
        if (!top(index)) {
            return false;
        }
        stack_.pop_back();
        return true;
    }

    // The mark's position, popped from the mark stack. A mark above the stack's top is one the
    // pass went past a pop below (the unpickler refuses those, so its load ended there).
    bool marker(std::size_t &at) {
        if (marks_.empty() || marks_.back() > stack_.size()) {
            return false;
        }
        at = marks_.back();
        marks_.pop_back();
        return true;
    }

    void give_role(std::uint32_t index, std::uint8_t role) {
        const Record &record = plan_.records[index];
        if (record.kind == Kind::Global) {
            plan_.globals[record.ref].roles |= role;
        }
    }

    void as_values(std::size_t from) {
        for (std::size_t i = from; i < stack_.size(); ++i) {
            give_role(stack_[i], kValue);
        }
    }

    static bool made_by_the_text(Kind kind) {
        switch (kind) {
        case Kind::Literal:
        case Kind::Tuple:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Frozenset:
            return true;
        default:
            return false;
        }
    }

    // An object that BUILD, SETITEM(S), APPEND(S) or ADDITEMS acts on: listed once unless the text
    // made it itself (a literal or a container of its own).
    bool acted_on(std::uint32_t index, unsigned char op) {
        Record &record = plan_.records[index];
        give_role(index, kTarget);
        if (record.built && !weigh_only_) {
            plan_.stop = Stop::AfterState;
            return false;
        }
        switch (record.kind) {
        case Kind::Literal:
        case Kind::Tuple:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Frozenset:
            return true;
        default:
            break;
        }
        if (!record.reported) {
            record.reported = true;
            plan_.targets.push_back(Target{op, index});
        }
        return true;
    }

    void count(std::uint32_t index, std::size_t added) {
        Record &record = plan_.records[index];
        const std::size_t sum = record.count + added;
        record.count = sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
    }

    static std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    // What hashing the items from `from` on walks, added up. No record walks past the allowance
    // (a tuple's, frozenset's or call's is checked where it is made), so no key or set item does.
    std::uint64_t hashed_items(std::size_t from) const {
        std::uint64_t sum = 0;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            sum = plus(sum, plan_.records[stack_[i]].hashed);
        }
        return sum;
    }

    // The items from `from` on are hashed as they are put in (every other one, from the first,
    // where they are a dict's keys and values); what that walks, which is charged.
    std::uint64_t hashes(std::size_t from, bool keys_and_values) {
        const std::size_t step = keys_and_values ? 2 : 1;
        std::uint64_t walked = 0;
        for (std::size_t i = from; i < stack_.size(); i += step) {
            walked = plus(walked, plan_.records[stack_[i]].hashed);
        }
        charge(walked);
        return walked;
    }

    // What the load hashes, added to the rest of it.
    void charge(std::uint64_t walked) {
        hashing_ = plus(hashing_, walked);
        heavy_ = heavy_ || hashing_ > allowance_;
    }

    // What BUILD hashes of a state: a dict's keys (put in the object's __dict__), and a pair of
    // a dict and a dict of slots, the keys of both (the slots' are names, which setattr takes
    // only as strings); of anything else, all it holds.
    std::uint64_t state_keys(std::uint32_t state) const {
        const Record &record = plan_.records[state];
        // (A tuple's count grows where the text appends to it, which its kept items do not.)
        if (record.kind == Kind::Tuple && record.count == 2 && record.items[1] != kNone) {
            return plus(dict_keys(record.items[0]), dict_keys(record.items[1]));
        }
        return dict_keys(state);
    }

    std::uint64_t dict_keys(std::uint32_t index) const {
        const Record &record = plan_.records[index];
        return record.kind == Kind::Dict ? record.keys : record.contents;
    }

    std::uint64_t contents(std::uint32_t index) const {
        return index == kNone ? 0 : plan_.records[index].contents;
    }

    std::uint32_t depth(std::uint32_t index) const {
        return index == kNone ? 0 : plan_.records[index].depth;
    }

    // The depth of the deepest of the items from `from` on.
    std::uint32_t deepest(std::size_t from) const {
        std::uint32_t found = 0;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            found = std::max(found, plan_.records[stack_[i]].depth);
        }
        return found;
    }

    // held is taken in by holder, which weighs it as it stands now.
    void hold(std::uint32_t holder, std::uint32_t held, Adds adds) {
        plan_.records[held].referred = true;
        edges_.push_back(Edge{holder, held, adds});
    }

    // Each record weighed again from what it holds at the end, where something was given its
    // state or items after another record took it in (the records' own weights are those of the
    // text's order: what each held when it was taken in). Each record is weighed once, from the
    // final weights of what it holds, so the work is linear in the records and edges. A record
    // met again while it is being weighed, on a cycle (an object whose state refers back to it),
    // counts what it has been weighed at so far, as the text's order weighs an object that its
    // own state refers to: a hash that walked the whole cycle would go round it until Python's
    // recursion limit stops it.
    void reweigh() {
        const std::size_t n = plan_.records.size();
        std::vector<std::uint32_t> first(n + 1,
                                         0); // the edges of record r: [first[r], first[r+1])
        for (const Edge &edge : edges_) {
            ++first[edge.holder + 1];
        }
        for (std::size_t r = 0; r < n; ++r) {
            first[r + 1] += first[r];
        }
        std::vector<std::uint32_t> by_holder(edges_.size());
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (std::uint32_t e = 0; e < edges_.size(); ++e) {
            by_holder[next[edges_[e].holder]++] = e;
        }
        std::vector<std::uint64_t> hashed(n, 1), contents(n, 1);
        // Depths grow the same way: a tuple made by a call of a list filled after the call's
        // arguments were made holds what the list holds at the end.
        std::vector<std::uint32_t> depth(n);
        for (std::size_t r = 0; r < n; ++r) {
            depth[r] = plan_.records[r].depth;
        }
        enum : std::uint8_t { kUnweighed, kWeighing, kWeighed };
        std::vector<std::uint8_t> state(n, kUnweighed);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> todo; // (record, its next edge)
        for (std::uint32_t root = 0; root < n && !heavy_; ++root) {
            if (state[root] != kUnweighed) {
                continue;
            }
            state[root] = kWeighing;
            todo.emplace_back(root, first[root]);
            while (!todo.empty() && !heavy_) {
                const std::uint32_t r = todo.back().first;
                std::uint32_t &k = todo.back().second;
                if (k == first[r + 1]) {
                    state[r] = kWeighed;
                    heavy_ = hashed[r] > allowance_;
                    deep_ = deep_ || depth[r] > depth_limit_;
                    todo.pop_back();
                    continue;
                }
                const Edge &edge = edges_[by_holder[k]];
                const std::uint32_t held = edge.held;
                if (state[held] == kUnweighed) {
                    state[held] = kWeighing;
                    todo.emplace_back(held, first[held]); // k is read again once it is weighed
                    continue;
                }
                ++k;
                const std::uint64_t h = hashed[held];
                const std::uint64_t c = contents[held];
                const Record &holder = plan_.records[r];
                const bool nests =
                    edge.adds == Adds::TupleItem || edge.adds == Adds::FrozensetItem;
                // A state that BUILD gives is hashed, if at all, by the class's own Python code,
                // whose recursion Python bounds: only arguments carry their depth into a call.
                if (nests || edge.adds == Adds::Item || held == holder.args ||
                    held == holder.kwargs) {
                    depth[r] = std::max(depth[r], depth[held] + (nests ? 1u : 0u));
                }
                switch (edge.adds) {
                case Adds::TupleItem:
                    hashed[r] = plus(hashed[r], h);
                    contents[r] = plus(contents[r], c);
                    break;
                case Adds::FrozensetItem:
                    hashed[r] = plus(hashed[r], h);
                    contents[r] = plus(contents[r], h);
                    break;
                case Adds::Item:
                    contents[r] = plus(contents[r], h);
                    break;
                case Adds::Given:
                    hashed[r] = plus(hashed[r], c);
                    contents[r] = plus(contents[r], c);
                    break;
                }
            }
        }
    }

    // A container of the items above the mark at `from`, which leave the stack.
    void collect(Kind kind, unsigned char op, std::size_t start, std::size_t from) {
        as_values(from);
        const std::uint64_t keys =
            kind == Kind::Frozenset || kind == Kind::Dict ? hashes(from, kind == Kind::Dict) : 0;
        std::uint32_t depth = deepest(from);
        if (kind == Kind::Tuple || kind == Kind::Frozenset) {
            ++depth;
            deep_ = deep_ || depth > depth_limit_;
        }
        const std::uint64_t hashed = plus(1, hashed_items(from));
        // Hashing a frozenset reads the hash it keeps, but comparing two equal ones (which share
        // a hash) walks their items as a tuple's: both are weighed by their items.
        const bool walked = kind == Kind::Tuple || kind == Kind::Frozenset;
        std::uint64_t contents = hashed;
        if (kind == Kind::Tuple) {
            contents = 1;
            for (std::size_t i = from; i < stack_.size(); ++i) {
                contents = plus(contents, plan_.records[stack_[i]].contents);
            }
        }
        heavy_ = heavy_ || (walked && hashed > allowance_);
        std::uint32_t index = 0;
        Record &record = add(kind, op, start, index);
        record.depth = depth;
        record.hashed = walked ? hashed : 1;
        record.contents = contents;
        record.keys = kind == Kind::Dict ? keys : 0;
        const std::size_t n = stack_.size() - from;
        record.count = n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < n && i < kMaxItems; ++i) {
            record.items[i] = stack_[from + i];
        }
        record.entries = kind == Kind::Dict ? record.count : 0;
        const Adds adds = kind == Kind::Tuple       ? Adds::TupleItem
                          : kind == Kind::Frozenset ? Adds::FrozensetItem
                                                    : Adds::Item;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            hold(index, stack_[i], adds);
        }
        stack_.resize(from);
        stack_.push_back(index);
    }

    // n bytes, as the unpickler reads them (_Unpickler_Read): from its buffer if they are all
    // there, else the buffer's rest is dropped and n bytes are read from the stream; false at
    // the input's end.
    bool take(std::size_t n, std::size_t &at) {
        if (buffered_ - pos_ < n) {
            plan_.dropped = plan_.dropped || buffered_ != pos_;
            pos_ = buffered_;
            if (size_ - pos_ < n) {
                return false;
            }
            buffered_ = pos_ + n;
        }
        at = pos_;
        pos_ += n;
        return true;
    }

    // n bytes read into a new bytes object (_Unpickler_ReadInto): the buffer's rest, then on
    // into the stream.
    bool take_into(std::size_t n) {
        if (size_ - pos_ < n) {
            return false;
        }
        pos_ += n;
        buffered_ = pos_ > buffered_ ? pos_ : buffered_;
        return true;
    }

    // A line, newline included (_Unpickler_Readline): from the buffer if it ends there, else the
    // buffer's rest is dropped and a whole line is read from the stream. [at, end) holds it.
    bool take_line(std::size_t &at, std::size_t &end) {
        const void *newline = std::memchr(data_ + pos_, '\n', buffered_ - pos_);
        if (newline == nullptr) {
            plan_.dropped = plan_.dropped || buffered_ != pos_;
            pos_ = buffered_;
            newline = std::memchr(data_ + pos_, '\n', size_ - pos_);
            if (newline == nullptr) {
                return false;
            }
        }
        at = pos_;
        end = static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data_) + 1;
        pos_ = end;
        buffered_ = end > buffered_ ? end : buffered_;
        return true;
    }

    bool memo_put(std::int64_t index) {
        std::uint32_t value = 0;
        if (!top(value) || index < 0) {
            return false;
        }
        plan_.largest_memo = index > plan_.largest_memo ? index : plan_.largest_memo;
        if (static_cast<std::uint64_t>(index) > allowance_) {
            // The unpickler would grow its memo to twice the index: past the caller's limit,
            // the pass stops, and so does the loader.
            plan_.stop = Stop::Memo;
            return false;
        }
        const auto at = static_cast<std::size_t>(index);
        if (at == memo_.size()) {
            memo_.push_back(kNone); // MEMOIZE, and PUTs in a row
        } else if (at > memo_.size()) {
            memo_.resize(at + 1, kNone);
        }
        if (memo_[at] == kNone) {
            ++memo_len_;
        }
        memo_[at] = value;
        return true;
    }

    bool memo_get(std::uint64_t index) {
        if (index >= memo_.size() || memo_[index] == kNone) {
            return false; // "Memo value not found at index ..."
        }
        stack_.push_back(memo_[index]);
        return true;
    }

    // A literal whose argument is a length-prefixed block: Counted layouts of pickle_walk.h.
    // The record's pos is where its length starts; the contents follow it in a row.
    bool counted_literal(unsigned char op, std::size_t width, bool is_signed) {
        std::size_t at = 0;
        if (!take(width, at)) {
            return false;
        }
        const std::uint64_t length = read_le(data_ + at, width);
        if (is_signed && length >= (std::uint64_t{1} << 31)) {
            return false;
        }
        const bool into = op == 'B' || op == 'C' || op == 0x8e || op == 0x96;
        if (length > size_ - pos_) {
            plan_.stop = Stop::Truncated; // the unpickler would allocate it before reading
            return false;
        }
        std::size_t contents = 0;
        if (into ? !take_into(static_cast<std::size_t>(length))
                 : !take(static_cast<std::size_t>(length), contents)) {
            return false;
        }
        if (!into && contents != at + width) {
            // The length and its text are apart in the stream: no value the plan can name.
            push_new(Kind::Unknown, op, at);
            return true;
        }
        push_new(Kind::Literal, op, at);
        return true;
    }

    bool global(unsigned char op, std::size_t start, std::size_t from) {
        Global found;
        found.pos = start;
        found.op = op;
        found.protocol = protocol_;
        found.roles = op == 'i' ? kInstance : 0;
        if (op == 0x93) { // STACK_GLOBAL: name on top, module below
            std::uint32_t name = 0, module = 0;
            if (!pop(name) || !pop(module)) {
                return false;
            }
            found.module = module;
            found.name = name;
        } else {
            std::size_t at1 = 0, end1 = 0, at2 = 0, end2 = 0;
            if (!take_line(at1, end1) || end1 - at1 < 2 || !take_line(at2, end2) ||
                end2 - at2 < 2) {
                return false; // "pickle data was truncated" or an empty line
            }
            found.line1 = at1;
            found.len1 = end1 - at1 - 1;
            found.line2 = at2;
            found.len2 = end2 - at2 - 1;
        }
        plan_.globals.push_back(found);
        std::uint32_t index = 0;
        add(Kind::Global, op, start, index).ref =
            static_cast<std::uint32_t>(plan_.globals.size() - 1);
        if (op != 'i') {
            stack_.push_back(index);
            return true;
        }
        // INST: the class, called on the items above the mark.
        return make(Kind::New, op, start, index, from);
    }

    // What a call or NEWOBJ of `callee` on the tuple of the items from `from` makes.
    bool make(Kind kind, unsigned char op, std::size_t start, std::uint32_t callee,
              std::size_t from) {
        collect(Kind::Tuple, op, start, from);
        std::uint32_t args = 0;
        pop(args);
        push_made(kind, op, start, callee, args, kNone, true);
        return true;
    }

    // What a call or NEWOBJ made, pushed; listed among the calls where the policy judges it.
    void push_made(Kind kind, unsigned char op, std::size_t start, std::uint32_t callee,
                   std::uint32_t args, std::uint32_t kwargs, bool listed) {
        // What a call makes may be a tuple of what it is given (tuple(list), a named tuple).
        const std::uint64_t given = plus(1, plus(contents(args), contents(kwargs)));
        heavy_ = heavy_ || given > allowance_;
        const std::uint32_t nested = std::max(depth(args), depth(kwargs));
        deep_ = deep_ || nested > depth_limit_;
        std::uint32_t index = 0;
        Record &record = add(kind, op, start, index);
        record.ref = callee;
        record.args = args;
        record.kwargs = kwargs;
        record.hashed = given;
        record.contents = given;
        record.depth = nested;
        if (args != kNone) {
            hold(index, args, Adds::Given);
        }
        if (kwargs != kNone) {
            hold(index, kwargs, Adds::Given);
        }
        stack_.push_back(index);
        if (listed) {
            plan_.calls.push_back(NewCall{op, index});
            if (op == 'R') {
                // No guard sees this call: what the callable holds may all be hashed.
                charge(contents(callee));
            }
        }
    }

    bool step(unsigned char op, std::size_t start) {
        std::uint32_t a = 0, b = 0, c = 0;
        std::size_t at = 0;
        switch (op) {
        // Literals.
        case 'N':
        case 0x88: // NEWTRUE
        case 0x89: // NEWFALSE
            push_new(Kind::Literal, op, pos_);
            return true;
        case 'J':
            return push_fixed(op, 4);
        case 'K':
            return push_fixed(op, 1);
        case 'M':
            return push_fixed(op, 2);
        case 'G':
            return push_fixed(op, 8);
        case 'I':
        case 'L':
        case 'F':
        case 'S':
        case 'V': {
            std::size_t line = 0, end = 0;
            if (!take_line(line, end)) {
                return false;
            }
            push_new(Kind::Literal, op, line);
            return true;
        }
        case 'U':
        case 'C':
        case 0x8c: // SHORT_BINUNICODE
        case 0x8a: // LONG1
            return counted_literal(op, 1, false);
        case 'T':
        case 0x8b: // LONG4
            return counted_literal(op, 4, true);
        case 'X':
        case 'B':
            return counted_literal(op, 4, false);
        case 0x8d: // BINUNICODE8
        case 0x8e: // BINBYTES8
        case 0x96: // BYTEARRAY8
            return counted_literal(op, 8, false);
        // Containers.
        case ')':
            collect(Kind::Tuple, op, start, stack_.size());
            return true;
        case ']':
            push_new(Kind::List, op, start);
            return true;
        case '}':
            push_new(Kind::Dict, op, start);
            return true;
        case 0x8f: // EMPTY_SET
            push_new(Kind::Set, op, start);
            return true;
        case 0x85: // TUPLE1
        case 0x86: // TUPLE2
        case 0x87: // TUPLE3
        {
            const std::size_t n = static_cast<std::size_t>(op - 0x84);
            if (stack_.size() < n) {
                return false;
            }
            collect(Kind::Tuple, op, start, stack_.size() - n);
            return true;
        }
        case 't':
        case 'l':
        case 'd':
        case 0x91: // FROZENSET
            if (!marker(at)) {
                return false;
            }
            collect(op == 't'   ? Kind::Tuple
                    : op == 'l' ? Kind::List
                    : op == 'd' ? Kind::Dict
                                : Kind::Frozenset,
                    op, start, at);
            return true;
        case 'a': // APPEND: as APPENDS from the top item
            return stack_.size() >= 2 && fill(op, stack_.size() - 1);
        case 's': // SETITEM: as SETITEMS from the top two
            return stack_.size() >= 2 && fill(op, stack_.size() - 2);
        case 'e':  // APPENDS
        case 'u':  // SETITEMS
        case 0x90: // ADDITEMS
            return marker(at) && fill(op, at);
        case 'b': // BUILD
            if (!pop(a) || !top(b)) {
                return false;
            }
            give_role(a, kValue);
            if (!acted_on(b, op)) {
                return false;
            }
            if (!made_by_the_text(plan_.records[b].kind)) {
                plan_.states.push_back(StateGiven{b, a, plan_.records[a].referred});
            }
            weigh_state(b, a);
            // The unpickler puts a dict state's keys in the object's __dict__, hashing each.
            charge(state_keys(a));
            plan_.records[b].built = true;
            return true;
        // Stack and marks.
        case '(':
            marks_.push_back(stack_.size());
            return true;
        case '0': // POP: the mark, if it is on top
            if (!marks_.empty() && marks_.back() == stack_.size()) {
                marks_.pop_back();
                return true;
            }
            return pop(a);
        case '1': // POP_MARK
            if (!marker(at)) {
                return false;
            }
            stack_.resize(at);
            return true;
        case '2': // DUP
            if (!top(a)) {
                return false;
            }
            stack_.push_back(a);
            return true;
        // The memo.
        case 'p': {
            std::size_t line = 0, end = 0;
            std::int64_t index = 0;
            if (!take_line(line, end) || !parse_put_line(data_ + line, data_ + end, index)) {
                return false;
            }
            return memo_put(index);
        }
        case 'q':
        case 'r': {
            if (!take(op == 'q' ? 1 : 4, at)) {
                return false;
            }
            return memo_put(static_cast<std::int64_t>(read_le(data_ + at, op == 'q' ? 1 : 4)));
        }
        case 0x94: // MEMOIZE
            return memo_put(static_cast<std::int64_t>(memo_len_));
        case 'g': {
            std::size_t line = 0, end = 0;
            std::int64_t index = 0;
            if (!take_line(line, end) || !parse_put_line(data_ + line, data_ + end, index)) {
                return false;
            }
            return memo_get(static_cast<std::uint64_t>(index));
        }
        case 'h':
        case 'j': {
            if (!take(op == 'h' ? 1 : 4, at)) {
                return false;
            }
            return memo_get(read_le(data_ + at, op == 'h' ? 1 : 4));
        }
        // Globals and what is made of them.
        case 'c':
            return global(op, start, 0);
        case 'i':
            if (!marker(at)) {
                return false;
            }
            return global(op, start, at);
        case 0x93: // STACK_GLOBAL
            return global(op, start, 0);
        case 'R': // REDUCE
        {
            if (!pop(b) || !pop(a)) {
                return false;
            }
            give_role(a, kCalled);
            give_role(b, kValue);
            // A call of a global is its guard's to judge; a call of anything else, the policy's.
            push_made(Kind::Call, op, start, a, b, kNone, plan_.records[a].kind != Kind::Global);
            return true;
        }
        case 0x81: // NEWOBJ: cls, args
        case 0x92: // NEWOBJ_EX: cls, args, kwargs
        {
            if (op == 0x92 && !pop(c)) {
                return false;
            }
            if (!pop(b) || !pop(a)) {
                return false;
            }
            give_role(a, kNewClass);
            give_role(b, kValue);
            if (op == 0x92) {
                give_role(c, kValue);
            }
            push_made(Kind::New, op, start, a, b, op == 0x92 ? c : kNone, true);
            return true;
        }
        case 'o': // OBJ: the class and its arguments above the mark
            if (!marker(at) || at >= stack_.size()) {
                return false;
            }
            a = stack_[at];
            give_role(a, kInstance);
            return make(Kind::New, op, start, a, at + 1) && drop_below(at);
        // The rest.
        case 0x80: // PROTO
            if (!take(1, at) || data_[at] > 5) {
                return false; // "unsupported pickle protocol"
            }
            protocol_ = data_[at];
            return true;
        case 0x95: // FRAME: the frame is read into the buffer, whose opcodes come next
        {
            if (!take(8, at)) {
                return false;
            }
            const std::uint64_t length = read_le(data_ + at, 8);
            std::size_t frame = 0;
            if (length > size_ || !take(static_cast<std::size_t>(length), frame)) {
                return false;
            }
            pos_ = frame;
            return true;
        }
        case 0x98: // READONLY_BUFFER: acts on the object on top
            return top(a);
        case 0x97: // NEXT_BUFFER
            plan_.stop = Stop::Buffer;
            return false;
        case 0x82: // EXT1, EXT2, EXT4: an object of copyreg's registry, unweighed
        case 0x83:
        case 0x84:
            if (weigh_only_) {
                const std::size_t width = op == 0x82 ? 1 : op == 0x83 ? 2 : 4;
                if (!take(width, at)) {
                    return false;
                }
                push_new(Kind::Unknown, op, at);
                return true;
            }
            plan_.stop = Stop::Extension;
            return false;
        case 'P':
        case 'Q':
            plan_.stop = Stop::PersistentId;
            return false;
        case '.': // STOP
            if (pop(a)) {
                give_role(a, kValue);
            }
            plan_.end = pos_;
            return false;
        default:
            return false; // an opcode the unpickler does not know
        }
    }

    // The items from `from` on go into the object below them; with none, it is not touched.
    bool fill(unsigned char op, std::size_t from) {
        if (from == 0 || from > stack_.size()) {
            return false;
        }
        const std::size_t added = stack_.size() - from;
        if (added == 0) {
            return true;
        }
        if ((op == 's' || op == 'u') && added % 2 != 0) {
            return false; // "odd number of items for SETITEMS"
        }
        as_values(from);
        if (!acted_on(stack_[from - 1], op)) {
            return false;
        }
        const std::uint32_t target_index = stack_[from - 1];
        late_ = late_ || plan_.records[target_index].referred;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            hold(target_index, stack_[i], Adds::Item);
        }
        // ADDITEMS puts in set items; SETITEM(S), keys and values.
        const std::uint64_t keys = op != 'a' && op != 'e' ? hashes(from, op != 0x90) : 0;
        count(target_index, op == 's' || op == 'u' ? added / 2 : added);
        const std::uint32_t nested = deepest(from);
        Record &target = plan_.records[target_index];
        target.contents = plus(target.contents, hashed_items(from));
        if (target.kind == Kind::Dict) {
            target.keys = plus(target.keys, keys);
            for (std::size_t i = from; i < stack_.size(); ++i) {
                if (op != 's' && op != 'u') {
                    target.entries = kNotPutIn; // no longer what SETITEM(S) put in
                    break;
                }
                if (target.entries < kMaxItems) {
                    target.items[target.entries] = stack_[i];
                }
                target.entries += target.entries < kNotPutIn - 1 ? 1 : 0;
            }
        }
        target.depth = std::max(target.depth, nested);
        stack_.resize(from);
        return true;
    }

    // BUILD gives the object its state, which its own hash or equality may walk (a frozen
    // dataclass hashes the tuple of its fields): the object is weighed as holding it.
    void weigh_state(std::uint32_t target_index, std::uint32_t state) {
        late_ = late_ || plan_.records[target_index].referred;
        hold(target_index, state, Adds::Given);
        Record &target = plan_.records[target_index];
        target.hashed = plus(target.hashed, contents(state));
        target.contents = plus(target.contents, contents(state));
        heavy_ = heavy_ || target.hashed > allowance_;
    }

    // OBJ leaves its result in place of the class: the class's slot below the new object goes.
    bool drop_below(std::size_t at) {
        const std::uint32_t made = stack_.back();
        stack_.resize(at);
        stack_.push_back(made);
        return true;
    }

    bool push_fixed(unsigned char op, std::size_t width) {
        std::size_t at = 0;
        if (!take(width, at)) {
            return false;
        }
        push_new(Kind::Literal, op, at);
        return true;
    }

    static std::uint64_t read_le(const unsigned char *bytes, std::size_t width) {
        return picklewalk::detail::read_le(bytes, width);
    }

    static bool parse_put_line(const unsigned char *begin, const unsigned char *end,
                               std::int64_t &index) {
        return picklewalk::detail::parse_put_line(begin, end, index);
    }
};

} // namespace detail

// The plan of the pickle in data[0, size): see above. Reads no byte outside the buffer, keeps a
// memo of at most allowance + 1 slots, and stops at tuples nested deeper than depth_limit.
inline Plan plan(const unsigned char *data, std::size_t size, std::uint64_t allowance,
                 std::uint32_t depth_limit) {
    Plan found;
    Scratch scratch;
    detail::Pass(found, scratch, data, size, allowance, depth_limit).run();
    return found;
}

// The same into plan, whose vectors and scratch's are reused (their contents replaced).
// weigh_only: read on past what only a restricted load refuses, as the unpickler does, to tell
// whether the whole load meets a tuple or a call's arguments past the allowance (stop Heavy).
inline void plan_into(Plan &plan, Scratch &scratch, const unsigned char *data, std::size_t size,
                      std::uint64_t allowance, std::uint32_t depth_limit,
                      bool weigh_only = false) {
    detail::Pass(plan, scratch, data, size, allowance, depth_limit, weigh_only).run();
}

} // namespace pickleplan
