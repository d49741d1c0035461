#include "vorn_core/logger/_replacement.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::replacement {

namespace {

using Text = std::u32string;

Text code_points(nb::handle text) {
    std::unique_ptr<Py_UCS4, void (*)(void *)> copy(PyUnicode_AsUCS4Copy(text.ptr()), PyMem_Free);
    if (!copy)
        throw nb::python_error();
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    return Text(reinterpret_cast<const char32_t *>(copy.get()), (size_t) length);
}

// A value may be replaced in the one pass when no occurrence of it can
// overlap a mask the text holds: an occurrence that did would end with the
// mask's beginning, start with its end, hold the whole mask or lie within it.
bool cannot_overlap(const Text &value, const Mask &mask) {
    Text inserted;
    for (const char *c = mask.inserted; *c; ++c)
        inserted.push_back((unsigned char) *c);
    for (size_t k = 1; k <= std::min(inserted.size(), value.size()); ++k)
        if (value.compare(value.size() - k, k, inserted, 0, k) == 0 ||
            value.compare(0, k, inserted, inserted.size() - k, k) == 0)
            return false;
    return value.find(inserted) == Text::npos && inserted.find(value) == Text::npos;
}

// Every occurrence of every value in the text, overlapping ones included:
// the start positions of each value's occurrences, in increasing order.
class Occurrences {
public:
    explicit Occurrences(const std::vector<Text> &values) : values_(values) {
        nodes_.push_back({});
        for (size_t id = 0; id < values.size(); ++id) {
            int node = 0;
            for (char32_t c : values[id]) {
                auto [edge, added] = edges_.try_emplace(key(node, c), (int) nodes_.size());
                if (added)
                    nodes_.push_back({});
                node = edge->second;
            }
            nodes_[(size_t) node].value = (int) id;
        }
        link();
    }

    std::vector<std::vector<size_t>> in(const Text &text) const {
        std::vector<std::vector<size_t>> starts(values_.size());
        int node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            node = step(node, text[i]);
            for (int at = nodes_[(size_t) node].value >= 0 ? node : nodes_[(size_t) node].output; at > 0;
                 at = nodes_[(size_t) at].output) {
                size_t id = (size_t) nodes_[(size_t) at].value;
                starts[id].push_back(i + 1 - values_[id].size());
            }
        }
        return starts;
    }

private:
    struct Node {
        int value = -1;    // the value ending here
        int fail = 0;      // the longest proper suffix that is a prefix of a value
        int output = 0;    // the nearest suffix along `fail` where a value ends (0: none)
        std::vector<char32_t> labels;
    };

    static unsigned long long key(int node, char32_t c) { return ((unsigned long long) node << 21) | c; }

    int child(int node, char32_t c) const {
        auto edge = edges_.find(key(node, c));
        return edge == edges_.end() ? -1 : edge->second;
    }

    int step(int node, char32_t c) const {
        for (;;) {
            int next = child(node, c);
            if (next >= 0)
                return next;
            if (node == 0)
                return 0;
            node = nodes_[(size_t) node].fail;
        }
    }

    void link() {
        for (const auto &[edge_key, target] : edges_)
            nodes_[(size_t) (edge_key >> 21)].labels.push_back((char32_t) (edge_key & 0x1FFFFF));
        std::deque<int> queue;
        for (char32_t c : nodes_[0].labels)
            queue.push_back(child(0, c));
        while (!queue.empty()) {
            int node = queue.front();
            queue.pop_front();
            for (char32_t c : nodes_[(size_t) node].labels) {
                int next = child(node, c);
                int fail = step(nodes_[(size_t) node].fail, c);
                nodes_[(size_t) next].fail = fail;
                nodes_[(size_t) next].output = nodes_[(size_t) fail].value >= 0 ? fail : nodes_[(size_t) fail].output;
                queue.push_back(next);
            }
        }
    }

    const std::vector<Text> &values_;
    std::vector<Node> nodes_;
    std::unordered_map<unsigned long long, int> edges_;
};

// The middles replaced so far, as [start, end) of the original text, by
// start. Each lies strictly inside an occurrence that overlapped none before
// it, so they are ordered by their ends too and a query looks at one.
class Middles {
public:
    // Whether [start, end) overlaps a middle; an empty middle (the mask
    // inserted between the head and the tail) counts when strictly inside.
    bool overlap(size_t start, size_t end) const {
        auto after = middles_.lower_bound(end);
        return after != middles_.begin() && start < std::prev(after)->second;
    }
    void add(size_t start, size_t end) {
        middles_.emplace(start, end);
        ++changes_;
    }
    size_t changes() const { return changes_; }
    const std::map<size_t, size_t> &all() const { return middles_; }

private:
    std::map<size_t, size_t> middles_;
    size_t changes_ = 0;
};

}  // namespace

nb::object replace_each(nb::handle text, nb::handle values, const Mask &mask) {
    if (!PyUnicode_Check(text.ptr()) || mask.head < 1 || mask.tail < 1)
        return {};
    std::vector<Text> distinct;
    std::vector<size_t> order;   // the values, as indices into `distinct`
    std::map<Text, size_t> seen;
    for (nb::handle value : values) {
        if (!PyUnicode_Check(value.ptr()))
            return {};
        Text points = code_points(value);
        if (points.size() < (size_t) (mask.head + mask.tail) || !cannot_overlap(points, mask))
            return {};
        auto [entry, added] = seen.try_emplace(std::move(points), distinct.size());
        if (added)
            distinct.push_back(entry->first);
        order.push_back(entry->second);
    }

    Text original = code_points(text);
    std::vector<std::vector<size_t>> candidates = Occurrences(distinct).in(original);
    // A value's pass over the text finds nothing new unless a middle was
    // replaced since its last pass began.
    std::vector<size_t> passed_at(distinct.size(), (size_t) -1);
    Middles middles;
    for (size_t id : order) {
        if (passed_at[id] == middles.changes())
            continue;
        passed_at[id] = middles.changes();
        const size_t length = distinct[id].size();
        std::vector<size_t> &starts = candidates[id];
        size_t resume = 0, kept = 0;
        for (size_t start : starts) {
            size_t end = start + length;
            if (middles.overlap(start, end))
                continue;   // for good: middles are never taken back
            if (start < resume) {
                starts[kept++] = start;   // overlaps the occurrence just replaced: perhaps next time
                continue;
            }
            middles.add(start + (size_t) mask.head, end - (size_t) mask.tail);
            resume = end;
        }
        starts.resize(kept);
    }

    nb::object inserted = nb::str(mask.inserted);
    nb::list pieces;
    size_t from = 0;
    for (const auto &[start, end] : middles.all()) {
        pieces.append(checked(PyUnicode_Substring(text.ptr(), (Py_ssize_t) from, (Py_ssize_t) start)));
        pieces.append(inserted);
        from = end;
    }
    pieces.append(checked(PyUnicode_Substring(text.ptr(), (Py_ssize_t) from, (Py_ssize_t) original.size())));
    return checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
}

}  // namespace vorn::replacement
