// Field paths ("address.city"): what a client's `response_fields` select
// from a reply, and what filter_json selects from any data. One plan of the
// paths and one way of applying them, shared by filter_json (which builds
// dicts) and the reply pass (which writes bytes as it goes). Records are
// matched through the C API's dict calls directly: every reply that asks for
// fields runs this once per record.
#pragma once

#include "toolkit/toolkit.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace vorn::field_paths {

// ------------------------------------------------------------------ the plan

// The names of one field below its base name.
class Path {
public:
    // field.split("."): its first name (the base name) into `first`, the
    // others kept here.
    Path(nb::handle field, nb::object &first);
    size_t size() const { return size_; }
    nb::handle operator[](size_t i) const { return names_[i]; }

private:
    std::unique_ptr<nb::object[]> names_;
    size_t size_ = 0;
};

// The paths below a base as a tree of names, so that a record is matched
// against the names it holds rather than against every path. A run of
// names that no path leaves or ends in is one node: the tree has at most
// two nodes per path, whatever the paths' length. Most nodes have one child
// or none: a dict of children is made for two.
struct Node {
    size_t path, from, to;      // the run into this node: names [from, to) of paths[path]
    std::vector<size_t> ends;   // paths that end at this node
    nb::object child_name;      // the first name of the run into the only child
    size_t child = 0;
    nb::object children;        // with two children or more: first name of a run -> index of its node

    bool leaf() const { return !child_name.is_valid() && !children.is_valid(); }
    // f(first name, index) for each child.
    template <typename F> void each_child(F f) const {
        if (children.is_valid())
            for_each_item(children,
                          [&](nb::handle name, nb::handle at) { f(name, (size_t) PyLong_AsSsize_t(at.ptr())); });
        else if (child_name.is_valid())
            f(child_name, child);
    }
};

// The fields that start with one name.
struct Base {
    nb::object name;
    bool bare = false;         // the base name is itself one of the fields
    std::vector<Path> paths;   // the fields below it
    std::vector<Node> nodes;   // their tree; nodes[0] is the base's value

    // The k-th name of the run into node `at`.
    nb::handle name_at(size_t at, size_t k) const {
        const Node &node = nodes[at];
        return paths[node.path][node.from + k];
    }
    // Adds one more path below the base.
    void add(Path path);
    // The paths that end in the tree below node `at` (and at it, with `own`).
    void ends_below(size_t at, bool own, std::vector<size_t> &found) const;

private:
    size_t new_node(size_t path, size_t from, size_t to);
    // The child of `parent` whose run starts with `name` (invalid: none).
    nb::object find_child(size_t parent, nb::handle name) const;
    // Makes `child` the child of `parent` for runs starting with `name`.
    void link(size_t parent, nb::handle name, size_t child);
};

// The fields grouped by base name, in order of first mention, and where each
// base name stands among them.
struct Plan {
    std::vector<Base> bases;
    nb::dict positions;   // base name -> its index in `bases`
};

Plan plan(nb::handle fields);

// ------------------------------------------------------------------ applying it

// How a value on a path is read: as a dict whose keys the names are looked up
// in; as nothing a path can run into; or in a way that only walking a path
// tells (every path below is then kept).
enum class Read { Dict, Nothing, Opaque };

// Applies a plan to data. A `Walk` says how values are read and how the
// selection is recorded (depths count the levels below the reply's data):
//   base_value(data, name)        the base's value, invalid when absent
//   each_item(value, depth, f)    for a list, f(item) for each item; false for others
//   read(value, depth, dict)      how a value on a path is read (`dict` set for Read::Dict)
//   step(value, name, depth)      the value of a present name, invalid when absent
//   has(value, name, depth, leaf) whether the last name of a path is present
//                                 (`leaf` set when reading it was the test)
//   get(value, name)              the last name's value, when has() left it unread
//   Level, new_level(), empty(level): what is selected below one value
//   Cursor, root(level), down(cursor, name), place(cursor, name, value):
//                                 a position in a Level; down() makes the level
//                                 below `name` and is false where a value
//                                 taken whole stands
// and what a base selects goes to the sink: whole(name, value, depth),
// items(name, levels, depth) for a list, below(name, level, depth).
template <typename Walk> class Selector {
public:
    using Level = typename Walk::Level;

    Selector(const Plan &plan, Walk &walk) : plan_(plan), walk_(walk) {}

    // What the fields select from `data`, base by base in the order of the
    // fields. `keys`, when valid, is an exact dict holding data's names: only
    // the bases among them can select anything.
    template <typename Sink> void select_bases(nb::handle data, nb::handle keys, int depth, Sink &sink) {
        for (size_t at : bases_of(keys, depth)) {
            const Base &base = plan_.bases[at];
            nb::object value = walk_.base_value(data, base.name);
            if (!value.is_valid())
                continue;
            if (base.bare) {
                sink.whole(base.name, value, depth);
                continue;
            }
            std::vector<Level> kept;
            bool list = walk_.each_item(value, depth + 1, [&](nb::handle item) {
                Level level = walk_.new_level();
                select(item, base, level, depth + 2);
                if (!walk_.empty(level))
                    kept.push_back(std::move(level));
            });
            if (list) {
                if (!kept.empty())
                    sink.items(base.name, kept, depth);
                continue;
            }
            Level level = walk_.new_level();
            select(value, base, level, depth + 1);
            if (!walk_.empty(level))
                sink.below(base.name, level, depth);
        }
    }

private:
    // The bases that may select from a dict, in the order of the fields: all
    // of them, or, for a dict with fewer keys than there are bases, those
    // among its keys (records of a long list then cost their own size,
    // whatever the number of fields).
    const std::vector<size_t> &bases_of(nb::handle keys, int depth) {
        if (scratch_.size() <= (size_t) depth)
            scratch_.resize((size_t) depth + 1);
        std::vector<size_t> &at = scratch_[(size_t) depth];
        at.clear();
        if (!keys.is_valid() || (size_t) PyDict_Size(keys.ptr()) >= plan_.bases.size()) {
            for (size_t i = 0; i < plan_.bases.size(); ++i)
                at.push_back(i);
            return at;
        }
        for_each_item(keys, [&](nb::handle key, nb::handle) {
            nb::object position = dict_get(plan_.positions, key);
            if (position.is_valid())
                at.push_back((size_t) PyLong_AsSsize_t(position.ptr()));
        });
        std::sort(at.begin(), at.end());
        return at;
    }

    // Only the paths that can lead somewhere below `source` are walked.
    void select(nb::handle source, const Base &base, Level &target, int depth) {
        std::vector<size_t> paths;
        paths_below(base, source, depth, paths);
        for (size_t i : paths)
            walk(source, base.paths[i], target, depth);
    }

    // The paths of `base` that can lead to a value below `source`, in the
    // order of the fields. The cost follows the names a record holds, not the
    // number of paths.
    void paths_below(const Base &base, nb::handle source, int depth, std::vector<size_t> &found) {
        found.clear();
        if (base.nodes.empty())
            return;
        // A place in the tree: `matched` names of the run into `node` (all of
        // them: at the node itself), reached with `value`.
        struct Pending {
            size_t node, matched;
            nb::object value;
            int level;
        };
        std::vector<Pending> pending{{0, 0, nb::borrow(source), 0}};
        while (!pending.empty()) {
            Pending here = std::move(pending.back());
            pending.pop_back();
            const Node &node = base.nodes[here.node];
            bool within_run = here.matched < node.to - node.from;
            nb::object dict;
            Read how = walk_.read(here.value, depth + here.level, dict);
            if (how == Read::Nothing)
                continue;
            if (how == Read::Opaque) {
                base.ends_below(here.node, within_run, found);
                continue;
            }
            auto reached = [&](size_t at, size_t matched, nb::handle value) {
                const Node &next = base.nodes[at];
                if (matched == next.to - next.from) {
                    found.insert(found.end(), next.ends.begin(), next.ends.end());
                    if (next.leaf())
                        return;
                }
                pending.push_back(Pending{at, matched, nb::borrow(value), here.level + 1});
            };
            if (within_run) {
                nb::object value = dict_get(dict, base.name_at(here.node, here.matched));
                if (value.is_valid())
                    reached(here.node, here.matched + 1, value);
                continue;
            }
            if (node.children.is_valid() && PyDict_Size(dict.ptr()) < PyDict_Size(node.children.ptr())) {
                for_each_item(dict, [&](nb::handle key, nb::handle value) {
                    nb::object child = dict_get(node.children, key);
                    if (child.is_valid())
                        reached((size_t) PyLong_AsSsize_t(child.ptr()), 1, value);
                });
            } else {
                node.each_child([&](nb::handle name, size_t child) {
                    nb::object value = dict_get(dict, name);
                    if (value.is_valid())
                        reached(child, 1, value);
                });
            }
        }
        std::sort(found.begin(), found.end());
    }

    // The value at the end of `path` below `source`, placed into `target`
    // with the levels on the way; a path that leads nowhere adds nothing, and
    // one that runs on below a value already taken whole adds nothing either
    // (that value holds all the longer path could select).
    void walk(nb::handle source, const Path &path, Level &target, int depth) {
        size_t last = path.size() - 1;
        nb::object current = nb::borrow(source);
        for (size_t i = 0; i < last; ++i) {
            current = walk_.step(current, path[i], depth + (int) i);
            if (!current.is_valid())
                return;
        }
        nb::object leaf;
        if (!walk_.has(current, path[last], depth + (int) last, leaf))
            return;
        auto cursor = walk_.root(target);
        for (size_t i = 0; i < last; ++i)
            if (!walk_.down(cursor, path[i]))
                return;
        if (!leaf.is_valid())
            leaf = walk_.get(current, path[last]);
        walk_.place(cursor, path[last], std::move(leaf));
    }

    const Plan &plan_;
    Walk &walk_;
    std::deque<std::vector<size_t>> scratch_;   // by depth
};

// ------------------------------------------------------------------ filter_json

// What the module body that runs filter_json holds, and passes to require_globals.
inline constexpr std::initializer_list<const char *> caller_names = {"get_value", "has_value", "filter_json"};

// get_value and has_value of the JSON helpers: a name read from a dict by
// key, from any other object as an attribute.
nb::object get_value(nb::handle obj, nb::handle key);
bool has_value(nb::handle obj, nb::handle key);

// filter_json(data, fields) with the module's globals (`globals`), its own
// get_value and has_value (`native_get`, `native_has`: a host may have put
// others in their place) and the filter_json being run (`self`: a host's
// replacement filters the items of a list).
nb::object filter_json(nb::handle data, nb::handle fields, nb::handle globals, nb::handle self,
                       nb::handle native_get, nb::handle native_has);

// filter_json for plain data (what to_dict and key renaming give): a
// dictionary is read by key only and no other value is read at all, so a
// client's path such as "name.upper" or "id.__class__" selects nothing.
nb::object filter_keys(nb::handle data, nb::handle fields);

}  // namespace vorn::field_paths
