// The plan of field paths, and filter_json's way of applying it: reading
// names through get_value and has_value as the module holds them, and
// building the selection as dicts.
#include "vorn_core/helpers/_field_paths.h"

namespace vorn::field_paths {

// One pass over the fields, each base name found through a dict of those
// met before: the cost follows the number of fields, not its square.
Plan plan(nb::handle fields) {
    Plan plan;
    for_each_iterated(fields, [&](nb::handle field) {
        nb::object first;
        Path below(field, first);
        nb::object position = dict_get(plan.positions, first);
        if (!position.is_valid()) {
            position = nb::int_(plan.bases.size());
            set_item(plan.positions, first, position);
            plan.bases.push_back(Base{first, false, {}, {}});
        }
        Base &base = plan.bases[nb::cast<size_t>(position)];
        // A field without a "." is a base name, and one of the fields.
        base.bare |= below.size() == 0;
        if (below.size() > 0)
            base.add(std::move(below));
    });
    return plan;
}

namespace {

// Two names are one as dict keys are: the same object, or equal with equal hashes.
bool same_name(nb::handle a, nb::handle b) {
    if (a.is(b))
        return true;
    Py_hash_t ha = PyObject_Hash(a.ptr()), hb = PyObject_Hash(b.ptr());
    if (ha == -1 || hb == -1)
        throw nb::python_error();
    if (ha != hb)
        return false;
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal != 0;
}

}  // namespace

// An exact str is cut at its dots here, each name made once, straight into
// an array of the right size (a field of millions of dots makes no list of
// millions on the way). Any other text is split by its own split().
Path::Path(nb::handle field, nb::object &first) {
    if (!PyUnicode_CheckExact(field.ptr())) {
        nb::object parts = field.attr("split")(".");
        first = parts[0];
        nb::object list = checked(PySequence_List(parts.ptr()));
        size_ = (size_t) PyList_Size(list.ptr()) - 1;
        names_.reset(new nb::object[size_]);
        for (size_t i = 0; i < size_; ++i)
            names_[i] = nb::borrow(PyList_GetItem(list.ptr(), (Py_ssize_t) (i + 1)));
        return;
    }
    Py_ssize_t length = PyUnicode_GetLength(field.ptr());
    nb::str dot(".");
    Py_ssize_t dots = PyUnicode_Count(field.ptr(), dot.ptr(), 0, length);
    if (length < 0 || dots < 0)
        throw nb::python_error();
    if (dots == 0) {
        first = nb::borrow(field);
        return;
    }
    size_ = (size_t) dots;
    names_.reset(new nb::object[size_]);
    Py_ssize_t start = 0;
    for (size_t k = 0;; ++k) {
        Py_ssize_t end = PyUnicode_FindChar(field.ptr(), '.', start, length, 1);
        if (end == -2)
            throw nb::python_error();
        if (end == -1)
            end = length;
        nb::object name = checked(PyUnicode_Substring(field.ptr(), start, end));
        (k == 0 ? first : names_[k - 1]) = std::move(name);
        if (end == length)
            break;
        start = end + 1;
    }
}

size_t Base::new_node(size_t path, size_t from, size_t to) {
    nodes.push_back(Node{path, from, to, {}, nb::object(), 0, nb::object()});
    return nodes.size() - 1;
}

nb::object Base::find_child(size_t parent, nb::handle name) const {
    const Node &node = nodes[parent];
    if (node.children.is_valid())
        return dict_get(node.children, name);
    if (node.child_name.is_valid() && same_name(node.child_name, name))
        return nb::int_(node.child);
    return nb::object();
}

void Base::link(size_t parent, nb::handle name, size_t child) {
    Node &node = nodes[parent];
    if (node.leaf())
        node.child_name = nb::borrow(name);
    if (!node.children.is_valid() && same_name(node.child_name, name)) {
        node.child = child;
        return;
    }
    if (!node.children.is_valid()) {
        node.children = nb::dict();
        set_item(node.children, node.child_name, nb::int_(node.child));
        node.child_name = nb::object();
    }
    set_item(node.children, name, nb::int_(child));
}

// The path's names are followed from the top as far as a run of the tree
// shares them; where a run parts from them, it is cut in two there; the
// rest of the path becomes one new node. Each name is looked at once.
void Base::add(Path path) {
    size_t index = paths.size();
    for (size_t i = 0; i < path.size(); ++i)   // a name that cannot be a dict key fails here, as it always has
        if (PyObject_Hash(path[i].ptr()) == -1)
            throw nb::python_error();
    paths.push_back(std::move(path));
    const Path &names = paths.back();
    if (nodes.empty())
        new_node(0, 0, 0);
    size_t at = 0, i = 0;
    while (i < names.size()) {
        nb::object child = find_child(at, names[i]);
        if (!child.is_valid()) {
            size_t leaf = new_node(index, i, names.size());
            link(at, names[i], leaf);
            at = leaf;
            break;
        }
        size_t next = nb::cast<size_t>(child);
        size_t run = nodes[next].to - nodes[next].from, j = 1;
        while (j < run && i + j < names.size() && same_name(name_at(next, j), names[i + j]))
            ++j;
        if (j < run) {   // the run parts here: its first j names become a node above the rest
            size_t upper = new_node(nodes[next].path, nodes[next].from, nodes[next].from + j);
            nodes[next].from += j;
            link(upper, name_at(next, 0), next);
            link(at, names[i], upper);
            next = upper;
        }
        at = next;
        i += j;
    }
    nodes[at].ends.push_back(index);
}

void Base::ends_below(size_t at, bool own, std::vector<size_t> &found) const {
    if (own)
        found.insert(found.end(), nodes[at].ends.begin(), nodes[at].ends.end());
    std::vector<size_t> pending{at};
    while (!pending.empty()) {
        const Node &node = nodes[pending.back()];
        pending.pop_back();
        node.each_child([&](nb::handle, size_t next) {
            found.insert(found.end(), nodes[next].ends.begin(), nodes[next].ends.end());
            pending.push_back(next);
        });
    }
}

// ------------------------------------------------------------------ get_value / has_value

nb::object get_value(nb::handle obj, nb::handle key) {
    if (is_exact_dict(obj)) {
        nb::object value = dict_get(obj, key);
        return value.is_valid() ? value : nb::none();
    }
    if (is_dict(obj))
        return obj.attr("get")(key);
    nb::object value = attr_or(obj, key);
    return value.is_valid() ? value : nb::none();
}

bool has_value(nb::handle obj, nb::handle key) {
    if (is_dict(obj))
        return contains(obj, key);
    return attr_or(obj, key).is_valid();
}

// ------------------------------------------------------------------ filter_json

namespace {

// get_value and has_value as the module holds them now: the native pair, or
// whatever a host put in their place.
struct Access {
    Access(nb::handle globals, nb::handle native_get, nb::handle native_has)
        : get_fn(module_global(globals, "get_value")), has_fn(module_global(globals, "has_value")),
          native(get_fn.is(native_get) && has_fn.is(native_has)) {}

    // Keys only, for plain data: dictionaries are read by key and no other
    // value is read at all, so a path never reaches an attribute.
    static Access keys_only() {
        Access access;
        access.native = true;
        access.only_keys = true;
        return access;
    }

    nb::object get(nb::handle obj, nb::handle key) const {
        if (only_keys && !is_dict(obj))
            return nb::none();
        return native ? get_value(obj, key) : get_fn(obj, key);
    }
    bool has(nb::handle obj, nb::handle key) const {
        if (only_keys && !is_dict(obj))
            return false;
        return native ? has_value(obj, key) : truthy(has_fn(obj, key));
    }

    // The value of a present name, invalid when absent: has, then get. A
    // plain dict answers both with one lookup.
    nb::object present(nb::handle obj, nb::handle key) const {
        if (native && is_exact_dict(obj))
            return dict_get(obj, key);
        return has(obj, key) ? get(obj, key) : nb::object();
    }

    // The value of a name as read first by get, then, when it is none, by
    // has; invalid when absent.
    nb::object found(nb::handle obj, nb::handle key) const {
        if (native && is_exact_dict(obj))
            return dict_get(obj, key);
        nb::object value = get(obj, key);
        if (!value.is_none() || has(obj, key))
            return value;
        return nb::object();
    }

    nb::object get_fn, has_fn;
    bool native = false;
    bool only_keys = false;

private:
    Access() = default;
};

// Values read through Access; the selection built as dicts.
struct DictWalk {
    using Level = nb::object;
    using Cursor = nb::object;

    nb::object base_value(nb::handle data, nb::handle name) { return access.found(data, name); }

    template <typename F> bool each_item(nb::handle value, int, F f) {
        if (!is_list(value))
            return false;
        for_each_element(value, f);
        return true;
    }

    // A plain dict is matched by its keys; what the walk alone can tell
    // keeps every path below it.
    Read read(nb::handle value, int, nb::object &dict) {
        if (access.native && is_exact_dict(value)) {
            dict = nb::borrow(value);
            return Read::Dict;
        }
        if (access.only_keys && !is_dict(value))
            return Read::Nothing;
        return Read::Opaque;
    }

    nb::object step(nb::handle value, nb::handle name, int) { return access.present(value, name); }

    // A plain dict gives the leaf with its presence in one lookup.
    bool has(nb::handle value, nb::handle name, int, nb::object &leaf) {
        if (access.native && is_exact_dict(value)) {
            leaf = dict_get(value, name);
            return leaf.is_valid();
        }
        return access.has(value, name);
    }

    nb::object get(nb::handle value, nb::handle name) { return access.get(value, name); }

    Level new_level() { return nb::dict(); }
    bool empty(const Level &level) { return PyDict_Size(level.ptr()) == 0; }
    Cursor root(const Level &level) { return level; }

    // A dict placed whole by an earlier path is gone into as it stands.
    bool down(Cursor &cursor, nb::handle name) {
        nb::object next = is_exact_dict(cursor) ? dict_get(cursor, name) : nb::object();
        if (!next.is_valid()) {
            if (!contains(cursor, name))
                set_item(cursor, name, nb::dict());
            next = checked(PyObject_GetItem(cursor.ptr(), name.ptr()));
        }
        cursor = std::move(next);
        return is_dict(cursor);
    }

    void place(Cursor &cursor, nb::handle name, nb::object value) { set_item(cursor, name, value); }

    const Access &access;
};

// What the bases select, set into the dict of one value's result.
struct DictSink {
    void whole(nb::handle name, nb::handle value, int) { set_item(result, name, value); }
    void items(nb::handle name, std::vector<nb::object> &levels, int) {
        nb::list kept;
        for (nb::object &level : levels)
            kept.append(level);
        set_item(result, name, kept);
    }
    void below(nb::handle name, nb::object &level, int) { set_item(result, name, level); }

    nb::handle result;
};

struct Filter {
    Filter(const Access &access, nb::handle fields, nb::handle globals, nb::handle self)
        : walk{access}, plan(field_paths::plan(fields)), selector(plan, walk), fields(fields), globals(globals),
          self(self) {}

    nb::object operator()(nb::handle data) {
        RecursionGuard guard(" while filtering fields");
        if (is_list(data)) {
            nb::object replaced = replaced_function();
            nb::list result;
            for_each_element(data, [&](nb::handle item) {
                result.append(replaced.is_valid() ? replaced(item, fields) : (*this)(item));
            });
            return result;
        }
        return pick(data);
    }

    // The fields of one dict or object; any other value passes unchanged.
    VORN_NOT_INLINED nb::object pick(nb::handle data) {
        if (!is_dict(data) && (walk.access.only_keys || !attr_or(data, "__dict__").is_valid()))
            return nb::borrow(data);
        nb::dict result;
        DictSink sink{result};
        bool by_keys = walk.access.native && is_exact_dict(data);
        selector.select_bases(data, by_keys ? data : nb::handle(), 0, sink);
        return result;
    }

    // The items of a list are filtered by filter_json as the module holds it
    // now: a function a host put in its place, else (invalid) this one.
    nb::object replaced_function() const {
        if (!self.is_valid())
            return nb::object();
        nb::object current = module_global(globals, "filter_json");
        return current.is(self) ? nb::object() : current;
    }

    DictWalk walk;
    Plan plan;
    Selector<DictWalk> selector;
    nb::handle fields, globals;
    nb::handle self;   // invalid for the key-only filter, which no host can replace
};

}  // namespace

nb::object filter_json(nb::handle data, nb::handle fields, nb::handle globals, nb::handle self,
                       nb::handle native_get, nb::handle native_has) {
    if (!truthy(fields))
        return nb::borrow(data);
    Access access(globals, native_get, native_has);
    return Filter(access, fields, globals, self)(data);
}

nb::object filter_keys(nb::handle data, nb::handle fields) {
    if (!truthy(fields))
        return nb::borrow(data);
    Access access = Access::keys_only();
    return Filter(access, fields, nb::handle(), nb::handle())(data);
}

}  // namespace vorn::field_paths
