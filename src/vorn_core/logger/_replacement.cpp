// How replace_each masks every occurrence of each value in one pass (why
// that gives what replacing the values in turn gives: the header).
//
// The steps, each a function below:
//   1. read_values      the values' code points, one after another in one
//                       buffer; a value that is not text, is shorter than
//                       the visible head and tail, or could overlap a mask
//                       sends the caller back to replacing values in turn.
//   2. the text's code points.
//   3. find_occurrences every occurrence of every value in the text, by one
//                       of two engines (below).
//   4. by_value         the occurrences grouped by value, by start.
//   5. choose_middles   value after value, in the order given, the
//                       occurrences its replacement would take: those that
//                       overlap no middle replaced before.
//   6. assemble         the text with each chosen middle replaced by the mask.
//
// The engines of step 3:
// - Windows, rolling hashes, when the values have at most 4 distinct
//   lengths, each at most 64 characters: one pass over the text per length,
//   a table of a few bytes a value that stays in the caches, and a hit
//   compared with its value in a few reads. Identity and tax numbers have
//   one length, and phone numbers with one prefix at most four; on such
//   values it takes a third to a half of the automaton's time.
// - Occurrences, a keyword automaton, otherwise (e-mail addresses, as a
//   rule): one pass whatever the values' lengths and number, at the cost of
//   nodes that outgrow the caches.
//
// The buffers of steps 1, 2 and 6 stay with the thread from one message to
// the next (Lent); the rest of the working memory is freed with the step.

#include "vorn_core/logger/_replacement.h"

#include "vorn_core/logger/_scratch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vorn::replacement {

namespace {

using scratch::Text;
using scratch::Vector;
using View = std::u32string_view;

// The code points of a message, of its values and of the result, kept from
// one message to the next on a thread: given back each time, a long
// message's would have the system clear their pages anew, a cost that grows
// faster than the message once they outgrow what the allocator keeps. A
// buffer past `kept` code points is given back as soon as its replacement
// ends: a thread that once masked a huge message must not hold its size
// until it masks another.
struct Buffers {
    static constexpr size_t kept = size_t(1) << 21;
    Text original, pool, result;
    bool lent = false;

    void trim() {
        for (Text *buffer : {&original, &pool, &result}) {
            if (buffer->capacity() > kept)
                Text().swap(*buffer);
            buffer->clear();
        }
    }
};

// The thread's buffers, cleared, lent for one replacement. A replacement that
// starts while they are lent (Python code run in between, say a finalizer
// that logs) has buffers of its own: clearing those would change the values
// and the text under the one that holds them.
class Lent {
public:
    Lent() {
        thread_local Buffers buffers;
        if (buffers.lent) {
            lent_ = &own_.emplace();
            return;
        }
        lent_ = &buffers;
        buffers.lent = true;
    }
    ~Lent() {
        lent_->trim();
        lent_->lent = false;
    }
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;

    Buffers &operator*() const { return *lent_; }

private:
    std::optional<Buffers> own_;
    Buffers *lent_;
};

// A value may be replaced in the one pass when no occurrence of it can
// overlap a mask the text holds: an occurrence that did would end with the
// mask's beginning, start with its end, hold the whole mask or lie within it.
bool cannot_overlap(View value, View inserted) {
    for (size_t k = 1; k <= std::min(inserted.size(), value.size()); ++k)
        if (value.substr(value.size() - k) == inserted.substr(0, k) ||
            value.substr(0, k) == inserted.substr(inserted.size() - k))
            return false;
    return value.find(inserted) == View::npos && inserted.find(value) == View::npos;
}

// Every occurrence of every value in the text, overlapping ones included.
//
// Many distinct values make a large automaton, and its cost is where it lies
// in memory. Built from the values in sorted order, its nodes are numbered as
// the trie is walked depth first: the characters a value does not share with
// the one before it are consecutive nodes, and a node's first child is the
// node after it, so following a value's characters reads memory forwards.
// A node's other children are a run of one array sorted by character, as
// few as the values; nothing is allocated per node.
//
// A node's link (where to go on when the text leaves its path) is made when
// the text first needs it: most nodes are passed through, and a character
// that no value holds, such as the space between values, leads back to the
// start without one. Only a node longer than the shortest value can end with
// another value, so only there does reading the text need the node linked.
class Occurrences {
public:
    // `values`: distinct and sorted.
    explicit Occurrences(const Vector<View> &values) : lengths_(values.size()) {
        size_t most = 1, shortest = SIZE_MAX;   // most: the nodes, if the values shared no prefix
        for (View value : values) {
            most += value.size();
            shortest = std::min(shortest, value.size());
        }
        nodes_.reserve(most + 1);
        nodes_.push_back({});
        Vector<uint32_t> path{0};   // the nodes of the last value's prefixes, by length
        Vector<std::pair<uint32_t, Kid>> others;   // the children but the first, by parent
        View previous;
        for (size_t id = 0; id < values.size(); ++id) {
            View value = values[id];
            lengths_[id] = value.size();
            auto common = std::mismatch(value.begin(), value.end(), previous.begin(), previous.end()).first;
            path.resize((size_t) (common - value.begin()) + 1);
            for (auto c = common; c != value.end(); ++c) {
                uint32_t node = (uint32_t) nodes_.size(), parent = path.back();
                nodes_.push_back({unlinked, path.size() > shortest ? unlinked : 0, parent, 0, -1, *c});
                if (parent != node - 1)
                    others.push_back({parent, {*c, node}});
                path.push_back(node);
                if (*c < held_.size())
                    held_[*c] = true;
            }
            nodes_[path.back()].value = (int32_t) id;
            previous = value;
        }

        // A node's first child is the node after it; the others are
        // kids_[nodes_[k].kids, nodes_[k + 1].kids), by character, as the
        // sorted values added them. The sort must be stable: it orders by
        // parent alone, and child() finds a character by binary search, so
        // a parent's children must keep the order of their characters that
        // the values gave them. An unstable sort keeps it only while a
        // range is small enough for its insertion sort, so its fault shows
        // only with thousands of values.
        std::stable_sort(others.begin(), others.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        nodes_.push_back({0, 0, unlinked, 0, -1, 0});   // no one's child: where the last node's children end
        kids_.reserve(others.size());
        for (uint32_t k = 0; k < nodes_.size(); ++k) {
            while (kids_.size() < others.size() && others[kids_.size()].first < k)
                kids_.push_back(others[kids_.size()].second);
            nodes_[k].kids = (uint32_t) kids_.size();
        }
    }

    // Each occurrence as (value, start), in the order of their ends.
    void in(View text, Vector<std::pair<uint32_t, size_t>> &found) {
        uint32_t node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            node = step(node, text[i]);
            if (nodes_[node].output == unlinked)
                link(node);
            for (uint32_t at = nodes_[node].value >= 0 ? node : nodes_[node].output; at > 0; at = nodes_[at].output)
                found.emplace_back((uint32_t) nodes_[at].value, i + 1 - lengths_[(size_t) nodes_[at].value]);
        }
    }

private:
    static constexpr uint32_t unlinked = UINT32_MAX;

    struct Node {
        uint32_t fail = 0;     // the longest proper suffix that is a prefix of a value
        uint32_t output = 0;   // the nearest node along `fail` where a value ends (0: none)
        uint32_t parent = 0;
        uint32_t kids = 0;     // where its children but the first start in kids_
        int32_t value = -1;    // the value ending here
        char32_t label = 0;    // the character from its parent
    };
    struct Kid {
        char32_t label;
        uint32_t node;
    };

    // The child of `node` by `c`, or 0 (the root is no one's child).
    uint32_t child(uint32_t node, char32_t c) const {
        const Node &first = nodes_[node + 1];
        if (first.parent != node || c < first.label)
            return 0;   // no child, or none with so small a character
        if (c == first.label)
            return node + 1;
        auto kids = kids_.begin(), begin = kids + nodes_[node].kids, end = kids + first.kids;
        auto at = std::lower_bound(begin, end, c, [](const Kid &kid, char32_t c) { return kid.label < c; });
        return at != end && at->label == c ? at->node : 0;
    }

    uint32_t step(uint32_t node, char32_t c) {
        if (c < held_.size() && !held_[c])
            return 0;
        for (;;) {
            if (uint32_t next = child(node, c))
                return next;
            if (node == 0)
                return 0;
            if (nodes_[node].fail == unlinked)
                link(node);
            node = nodes_[node].fail;
        }
    }

    // Links a node, and first the shorter nodes its link is found through
    // that are not linked yet: a stack of searches, each for a node shorter
    // than the one below it, whose search resumes where it stood.
    void link(uint32_t node) {
        searches_.push_back({node, unlinked});
        while (!searches_.empty()) {
            auto &[searched, at] = searches_.back();
            if (uint32_t needed = search(searched, at))
                searches_.push_back({needed, unlinked});
            else
                searches_.pop_back();
        }
    }

    // Goes on with the search for a node's link along its parent's links,
    // from `at` (unlinked: from the start): links the node and answers 0, or
    // answers a node to be linked first, `at` left where the search stands.
    uint32_t search(uint32_t node, uint32_t &at) {
        uint32_t parent = nodes_[node].parent;
        if (parent != 0 && at == unlinked) {
            if (nodes_[parent].fail == unlinked)
                return parent;
            at = nodes_[parent].fail;
        }
        uint32_t fail = 0;   // a value's first character: the start
        while (parent != 0) {
            if (uint32_t next = child(at, nodes_[node].label)) {
                if (nodes_[next].fail == unlinked)
                    return next;
                fail = next;
                break;
            }
            if (at == 0)
                break;
            at = nodes_[at].fail;   // the links of a linked node are linked
        }
        nodes_[node].fail = fail;
        nodes_[node].output = nodes_[fail].value >= 0 ? fail : nodes_[fail].output;
        return 0;
    }

    Vector<size_t> lengths_;   // by value
    Vector<Node> nodes_;
    Vector<Kid> kids_;
    std::array<bool, 128> held_{};   // the ASCII characters some value holds
    Vector<std::pair<uint32_t, uint32_t>> searches_;   // (node, where its search stands)
};

// Every occurrence of values of few distinct lengths, found by hashing the
// text's windows as long as a value, one pass per length, and looking each up
// among the values' hashes. The automaton's nodes for many values outgrow the
// caches and are visited in the text's order; the table of hashes here is a
// few bytes a value and stays in them. A hit is compared with its value, so a
// hash that two windows share costs time, never a wrong result; the values
// being short, comparing costs little even where a text holds one value
// everywhere. The hash is a polynomial modulo the prime 2^61 - 1 at a base
// drawn at random for each text: two different windows share it for at most
// one base in 2^61 / their length, so a text cannot be made to collide
// without knowing the base (modulo 2^64, some texts collide whatever it is).
class Windows {
public:
    // The values' lengths when they suit hashing (as many passes as lengths,
    // and a hit compared in a few reads), else none.
    static std::optional<Vector<size_t>> lengths(const Vector<View> &values) {
        Vector<size_t> lengths;
        for (View value : values) {
            if (value.size() > 64)
                return std::nullopt;
            if (std::find(lengths.begin(), lengths.end(), value.size()) == lengths.end())
                lengths.push_back(value.size());
            if (lengths.size() > 4)
                return std::nullopt;
        }
        return lengths;
    }

    // Numbers the distinct values in the order they first come: value i is
    // distinct[order[i]]. `lengths`: the values' lengths.
    Windows(const Vector<View> &values, Vector<size_t> lengths, Vector<View> &distinct,
            Vector<size_t> &order)
        : distinct_(distinct), base_(random_base()), lengths_(std::move(lengths)) {
        size_t size = 16;
        while (size < values.size() + values.size() / 2 + 1)
            size *= 2;
        slots_.resize(size);
        distinct.reserve(values.size());
        order.reserve(values.size());
        marks_.resize(size / 16);
        for (View value : values) {
            uint64_t hash = 0;
            for (char32_t c : value)
                hash = add(multiply(hash, base_), c);
            Slot &slot = slots_[find(value, hash)];
            if (slot.id == 0) {
                slot = {check(hash), (uint32_t) distinct.size() + 1};
                marks_[mark(hash) / 64] |= uint64_t(1) << mark(hash) % 64;
                distinct.push_back(value);
            }
            order.push_back(slot.id - 1);
        }
    }

    // Each occurrence as (value, start), by length and then by start.
    void in(View text, Vector<std::pair<uint32_t, size_t>> &found) const {
        for (size_t length : lengths_) {
            if (length > text.size())
                continue;
            // leave: what a character has been multiplied by when it leaves the
            // window, taken out apart from the hash's own chain of products.
            uint64_t hash = 0, leave = 1;
            for (size_t i = 0; i < length; ++i) {
                hash = add(multiply(hash, base_), text[i]);
                leave = multiply(leave, base_);
            }
            // The windows whose hash is marked, gathered a batch at a time
            // without a branch on the mark, so that the reads of the marks
            // overlap one another instead of waiting on a guess.
            std::array<std::pair<size_t, uint64_t>, 256> marked;
            size_t count = 0;
            for (size_t start = 0;; ++start) {
                marked[count] = {start, hash};
                count += marks_[mark(hash) / 64] >> mark(hash) % 64 & 1;
                const bool end = start + length == text.size();
                if (end || count == marked.size()) {
                    for (size_t k = 0; k < count; ++k)
                        if (uint32_t id = slots_[find(text.substr(marked[k].first, length), marked[k].second)].id)
                            found.emplace_back(id - 1, marked[k].first);
                    count = 0;
                }
                if (end)
                    break;
                hash = add(multiply(hash, base_), add(text[start + length], prime - multiply(text[start], leave)));
            }
        }
    }

private:
    static constexpr uint64_t prime = (uint64_t(1) << 61) - 1;

    struct Slot {
        uint32_t check = 0;   // more bits of the hash, to compare few windows with a value
        uint32_t id = 0;      // the value's number + 1 (0: empty)
    };

    // From a generator the system's source seeds once a thread: asking the
    // source itself for each text costs about what masking a short message does.
    static uint64_t random_base() {
        thread_local std::mt19937_64 draws([] {
            std::random_device device;
            return (uint64_t) device() << 32 | device();
        }());
        return draws() % prime;
    }
    static uint64_t add(uint64_t a, uint64_t b) {
        uint64_t sum = a + b;
        return sum >= prime ? sum - prime : sum;
    }
    static uint64_t multiply(uint64_t a, uint64_t b) {
        unsigned __int128 product = (unsigned __int128) a * b;
        return add((uint64_t) product & prime, (uint64_t) (product >> 61));
    }
    static uint32_t check(uint64_t hash) { return (uint32_t) (hash >> 29); }
    size_t mark(uint64_t hash) const { return check(hash) & (marks_.size() * 64 - 1); }

    // The slot holding `value` (whose hash is `hash`), or the empty one where it would go.
    size_t find(View value, uint64_t hash) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot &slot = slots_[at];
            if (slot.id == 0 || (slot.check == check(hash) && distinct_[slot.id - 1] == value))
                return at;
        }
    }

    const Vector<View> &distinct_;
    const uint64_t base_;
    Vector<Slot> slots_;
    // A bit set for each value at some of its hash's bits, four bits a slot:
    // most windows are no value, and a table this small tells so from the
    // nearest cache, where the slots would grow out of it.
    Vector<uint64_t> marks_;
    const Vector<size_t> lengths_;
};

// A value to sort, its first characters packed into a number, `width` bits
// each, that orders values as their characters do as far as it goes: most
// comparisons then read no characters.
struct Sorted {
    uint64_t key;
    View value;
    size_t index;

    static Sorted of(View value, unsigned width, size_t index) {
        uint64_t key = 0;
        for (unsigned shift = 64 - width, i = 0; i < value.size() && shift < 64; shift -= width, ++i)
            key |= (uint64_t) value[i] << shift;
        return {key, value, index};
    }
    bool operator<(const Sorted &other) const {
        return key != other.key ? key < other.key : value < other.value;
    }
};

// The distinct values in sorted order, and each value as an index into them.
void sort_distinct(const Vector<View> &values, Vector<View> &distinct, Vector<size_t> &order) {
    const bool narrow = std::all_of(values.begin(), values.end(), [](View value) {
        return std::all_of(value.begin(), value.end(), [](char32_t c) { return c < 0x100; });
    });
    Vector<Sorted> sorted;
    sorted.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        sorted.push_back(Sorted::of(values[i], narrow ? 8 : 21, i));
    std::sort(sorted.begin(), sorted.end());
    order.resize(sorted.size());
    for (const Sorted &entry : sorted) {
        if (distinct.empty() || distinct.back() != entry.value)
            distinct.push_back(entry.value);
        order[entry.index] = distinct.size() - 1;
    }
}

// The middles replaced so far, as [start, end) of the original text. Each
// lies strictly inside an occurrence that overlapped none before it, so no
// two touch. Whether an occurrence overlaps one is read from a bit for each
// character and each boundary between two characters, set where a middle
// lies, its boundaries included: an empty middle (the mask inserted between
// the head and the tail) is then a bit too, and the bits of an occurrence,
// its characters and the boundaries inside it, meet a middle's exactly when
// the replacement would. A quarter of the text's size, the bits stay in the
// caches where a tree of as many middles would not.
class Middles {
public:
    explicit Middles(size_t length) : cells_(2 * length / 64 + 1) {}

    // Whether [start, end) overlaps a middle; an empty middle counts when strictly inside.
    bool overlap(size_t start, size_t end) const {
        for (size_t word = 2 * start / 64; word * 64 < 2 * end - 1; ++word)
            if (cells_[word] & within(word, 2 * start, 2 * end - 1))
                return true;
        return false;
    }
    void add(size_t start, size_t end) {
        for (size_t word = (2 * start - 1) / 64; word * 64 < 2 * end; ++word)
            cells_[word] |= within(word, 2 * start - 1, 2 * end);
        added_.emplace_back(start, end);
    }
    size_t changes() const { return added_.size(); }
    // By start (as they were added, mostly).
    const Vector<std::pair<size_t, size_t>> &all() {
        if (!std::is_sorted(added_.begin(), added_.end()))
            std::sort(added_.begin(), added_.end());
        return added_;
    }

private:
    // The bits of cells_[word] that stand for cells [from, to).
    static uint64_t within(size_t word, size_t from, size_t to) {
        uint64_t bits = ~uint64_t(0);
        if (from > word * 64)
            bits &= bits << (from - word * 64);
        if (to < word * 64 + 64)
            bits &= ~(~uint64_t(0) << (to - word * 64));
        return bits;
    }

    Vector<uint64_t> cells_;   // character i is cell 2i, the boundary before it cell 2i - 1
    Vector<std::pair<size_t, size_t>> added_;
};

// 1. The values' code points, one after another in `pool`, and each value as
// a view of them; false when one pass cannot promise the result of replacing
// them in turn.
bool read_values(nb::handle values, const Mask &mask, View inserted, Text &pool, Vector<View> &read) {
    size_t total = 0;
    for (nb::handle value : values)
        total += PyUnicode_Check(value.ptr()) ? (size_t) PyUnicode_GetLength(value.ptr()) : 0;
    pool.reserve(total);   // grown in steps, a long list of values would be copied as often
    Vector<size_t> ends;
    ends.reserve(total / (size_t) (mask.head + mask.tail) + 1);
    for (nb::handle value : values) {
        if (!PyUnicode_Check(value.ptr()) || PyUnicode_GetLength(value.ptr()) < mask.head + mask.tail)
            return false;
        const size_t start = pool.size();
        scratch::append_code_points(value, pool);
        if (!cannot_overlap(View(pool).substr(start), inserted))
            return false;
        ends.push_back(pool.size());
    }
    if (pool.size() >= UINT32_MAX)
        return false;   // more nodes than the automaton numbers
    read.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        read.push_back(View(pool).substr(start, end - start));
        start = end;
    }
    return true;
}

// 3. The distinct values, each value as an index into them, and every
// occurrence of every distinct value in the text.
struct Found {
    Vector<View> distinct;
    Vector<size_t> order;   // value i is distinct[order[i]]
    Vector<std::pair<uint32_t, size_t>> occurrences;   // (distinct value, start)
};

Found find_occurrences(const Vector<View> &values, View text) {
    Found found;
    found.occurrences.reserve(values.size());   // most values were found once
    if (auto lengths = Windows::lengths(values)) {
        Windows(values, std::move(*lengths), found.distinct, found.order).in(text, found.occurrences);
    } else {
        sort_distinct(values, found.distinct, found.order);
        Occurrences(found.distinct).in(text, found.occurrences);
    }
    return found;
}

// 4. Each distinct value's occurrences: value id's start at
// starts[first[id], first[id + 1]), in increasing order (both engines give a
// value's occurrences in the order of their starts, and the grouping keeps it).
struct ByValue {
    Vector<size_t> first, starts;
};

ByValue by_value(const Found &found) {
    ByValue by{Vector<size_t>(found.distinct.size() + 1, 0), Vector<size_t>(found.occurrences.size())};
    for (const auto &[id, start] : found.occurrences)
        ++by.first[id + 1];
    std::partial_sum(by.first.begin(), by.first.end(), by.first.begin());
    Vector<size_t> next(by.first.begin(), by.first.end() - 1);
    for (const auto &[id, start] : found.occurrences)
        by.starts[next[id]++] = start;
    return by;
}

// 5. The middles that replacing the values in turn replaces. A value's
// replacement takes, left to right, each occurrence that overlaps no middle
// replaced before and starts after the end of the one it took before. One it
// passed over for that last reason may be taken by the value's next
// replacement (a value matched again), so it stays a candidate; one that
// overlaps a middle never becomes free again.
Middles choose_middles(const Found &found, ByValue &by, const Mask &mask, size_t text_length) {
    Vector<size_t> &starts = by.starts;
    // Value id's candidates still open are starts[by.first[id], last[id]).
    Vector<size_t> last(by.first.begin() + 1, by.first.end());
    // A value's pass over the text finds nothing new unless a middle was
    // replaced since its last pass began.
    Vector<size_t> passed_at(found.distinct.size(), (size_t) -1);
    Middles middles(text_length);
    for (size_t id : found.order) {
        if (passed_at[id] == middles.changes())
            continue;
        passed_at[id] = middles.changes();
        const size_t length = found.distinct[id].size();
        size_t resume = 0, kept = by.first[id];
        for (size_t at = by.first[id]; at < last[id]; ++at) {
            size_t start = starts[at], end = start + length;
            if (middles.overlap(start, end))
                continue;   // for good: middles are never taken back
            if (start < resume) {
                starts[kept++] = start;   // overlaps the occurrence just replaced: perhaps next time
                continue;
            }
            middles.add(start + (size_t) mask.head, end - (size_t) mask.tail);
            resume = end;
        }
        last[id] = kept;
    }
    return middles;
}

// 6. The text with each middle replaced by the mask, made whole in `result`
// before it becomes a str: a piece for each middle would cost as many objects.
nb::object assemble(View original, Middles &middles, View inserted, Text &result) {
    result.reserve(original.size() + middles.changes() * inserted.size());
    size_t from = 0;
    for (const auto &[start, end] : middles.all()) {
        result.append(original.substr(from, start - from)).append(inserted);
        from = end;
    }
    result.append(original.substr(from));
    static_assert(sizeof(wchar_t) == sizeof(char32_t), "a wide character is a code point");
    return checked(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t *>(result.data()), (Py_ssize_t) result.size()));
}

}  // namespace

nb::object replace_each(nb::handle text, nb::handle values, const Mask &mask) {
    if (!PyUnicode_Check(text.ptr()) || mask.head < 1 || mask.tail < 1)
        return {};
    const Text inserted(mask.inserted, mask.inserted + std::strlen(mask.inserted));
    Lent lent;
    Buffers &buffers = *lent;
    Vector<View> all;
    if (!read_values(values, mask, inserted, buffers.pool, all))
        return {};
    scratch::append_code_points(text, buffers.original);
    const View original = buffers.original;
    const Found found = find_occurrences(all, original);
    ByValue by = by_value(found);
    Middles middles = choose_middles(found, by, mask, original.size());
    return assemble(original, middles, inserted, buffers.result);
}

}  // namespace vorn::replacement
