// JSON helper functions: plain-data conversion, key renaming, field filtering
// and dictionary path helpers. The first three run on every HTTP reply, so
// they walk dicts and lists directly and read the module globals they depend
// on once per call, not once per item.
#include "toolkit/toolkit.h"
#include "vorn_core/helpers/json.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

using vorn::Call;

namespace py = vorn::py;

// ------------------------------------------------------------------ basics

using vorn::attr_or;
using vorn::call_method;
using vorn::checked;
using vorn::contains;
using vorn::dict_get;
using vorn::for_each_element;
using vorn::for_each_iterated;
using vorn::for_each_mapping_item;
using vorn::interned;
using vorn::is_dict;
using vorn::is_exact_dict;
using vorn::is_instance;
using vorn::is_list;
using vorn::is_plain_builtin;
using vorn::set_item;
using vorn::Snapshot;
using vorn::truthy;
using vorn::module_global;

// The walks below recurse once per level of nesting, and a thread's stack is
// all they have: helpers marked so stay out of the recursive functions that
// call them, so that a level costs only the small frames on the way down.
#if defined(_MSC_VER)
#define NOT_INLINED __declspec(noinline)
#else
#define NOT_INLINED __attribute__((noinline))
#endif

// ------------------------------------------------------------------ camel_to_snake_case

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The two substitutions and the lower-casing, done on ASCII text exactly as
// the regular-expression engine does them: leftmost matches, scanning on
// after each match. `first` must hold n + n / 2 + 1 bytes, `out` twice that.
size_t ascii_camel_to_snake(const char *s, size_t n, char *first, char *out) {
    // (.)([A-Z][a-z]+) -> \1_\2   ("." is anything but a line feed)
    size_t m = 0;
    for (size_t i = 0; i < n;) {
        if (i + 2 < n && s[i] != '\n' && is_upper(s[i + 1]) && is_lower(s[i + 2])) {
            first[m++] = s[i];
            first[m++] = '_';
            first[m++] = s[i + 1];
            for (i += 2; i < n && is_lower(s[i]); ++i)
                first[m++] = s[i];
        } else {
            first[m++] = s[i++];
        }
    }
    // ([a-z0-9])([A-Z]) -> \1_\2, then lower-case.
    size_t k = 0;
    for (size_t i = 0; i < m;) {
        char c = first[i];
        if (i + 1 < m && (is_lower(c) || is_digit(c)) && is_upper(first[i + 1])) {
            out[k++] = c;
            out[k++] = '_';
            out[k++] = char(first[i + 1] + ('a' - 'A'));
            i += 2;
        } else {
            out[k++] = is_upper(c) ? char(c + ('a' - 'A')) : c;
            ++i;
        }
    }
    return k;
}

nb::object ascii_camel_to_snake(const char *s, size_t n) {
    size_t first_size = n + n / 2 + 1, out_size = 2 * first_size;
    char stack[384];
    std::vector<char> heap;
    char *first = stack;
    if (first_size + out_size > sizeof stack) {
        heap.resize(first_size + out_size);
        first = heap.data();
    }
    size_t k = ascii_camel_to_snake(s, n, first, first + first_size);
    return checked(PyUnicode_FromStringAndSize(first + first_size, (Py_ssize_t) k));
}

// The general path, for text that is not plain ASCII (and anything else,
// which fails in `re` as it should).
nb::object regex_camel_to_snake(nb::handle globals, nb::handle text) {
    nb::object re = module_global(globals, "re");
    nb::str replacement("\\1_\\2");
    nb::object step1 = re.attr("sub")("(.)([A-Z][a-z]+)", replacement, text);
    nb::object step2 = re.attr("sub")("([a-z0-9])([A-Z])", replacement, step1);
    return step2.attr("lower")();
}

// The conversion of plain ASCII text (an exact str), invalid for any other.
nb::object ascii_camel_to_snake(nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr()))
        return nb::object();
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) {
        PyErr_Clear();   // lone surrogates: not plain text
        return nb::object();
    }
    vorn::AsciiScan scan = vorn::scan_ascii(s, (size_t) size);
    if (!scan.ascii)
        return nb::object();
    if (!scan.upper)   // neither pattern can match, lower-casing changes nothing
        return nb::borrow(text);
    return ascii_camel_to_snake(s, (size_t) size);
}

nb::object regex_camel_to_snake(const Call &call, nb::handle text) {
    return regex_camel_to_snake(call.function().attr("__globals__"), text);
}

nb::object camel_to_snake(const Call &call, nb::handle text) {
    nb::object result = ascii_camel_to_snake(text);
    return result.is_valid() ? result : regex_camel_to_snake(call, text);
}

nb::object camel_to_snake_case(Call &call) { return camel_to_snake(call, call[0]); }

// ------------------------------------------------------------------ to_dict

using vorn::json::Rule;

// Decides the rule by type where that is provably what the isinstance tests
// would say, and remembers it per type for the length of one call.
//
// isinstance(obj, C) is issubclass(type(obj), C) when (1) C's metaclass does
// the standard instance check (type.__instancecheck__) and (2) obj.__class__
// is type(obj): attribute lookup on the type is the generic one (or only
// adds __getattr__, which __class__ never reaches) and no class but object
// defines __class__. Types failing either test take the isinstance tests for
// every object.
class RuleByType {
public:
    RuleByType(nb::handle datetime, nb::handle base_model, nb::handle enum_)
        : classes_{datetime, base_model, enum_} {}
    RuleByType(const RuleByType &) = delete;
    RuleByType &operator=(const RuleByType &) = delete;
    ~RuleByType() {
        for (auto &entry : seen_)
            Py_DECREF((PyObject *) entry.first);
    }

    // False when the rule must come from isinstance tests on the object.
    bool lookup(nb::handle obj, Rule &rule) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        for (auto &entry : seen_)
            if (entry.first == type) {
                if (entry.second == unknown)
                    return false;
                rule = Rule(entry.second);
                return true;
            }
        if (seen_.size() == 32)   // an unusually varied reply: test each object
            return false;
        unsigned char decided = decide(type);
        seen_.emplace_back((PyTypeObject *) Py_NewRef((PyObject *) type), decided);
        if (decided == unknown)
            return false;
        rule = Rule(decided);
        return true;
    }

private:
    static constexpr unsigned char unknown = 0xff;

    unsigned char decide(PyTypeObject *type) {
        if (!classes_known() || !reports_own_class(type))
            return unknown;
        auto sub = [&](nb::handle cls) { return PyType_IsSubtype(type, (PyTypeObject *) cls.ptr()) != 0; };
        if (sub(py::str) || sub(py::int_) || sub(py::float_))
            return (unsigned char) Rule::Keep;
        if (sub(py::list) || sub(py::tuple))
            return (unsigned char) Rule::Sequence;
        if (sub(py::dict))
            return (unsigned char) Rule::Mapping;
        if (sub(classes_[0]))
            return (unsigned char) Rule::DateTime;
        if (sub(classes_[1]))
            return (unsigned char) Rule::Model;
        if (sub(classes_[2]))
            return (unsigned char) Rule::Member;
        return (unsigned char) Rule::Other;
    }

    // The module's datetime, BaseModel and Enum are classes whose metaclass
    // does the standard instance check.
    bool classes_known() {
        if (classes_state_ == 0) {
            classes_state_ = 2;
            for (nb::handle cls : classes_)
                if (!PyType_Check(cls.ptr()) || !standard_instance_check(cls.type()))
                    classes_state_ = 1;
        }
        return classes_state_ == 2;
    }

    static bool standard_instance_check(nb::handle metaclass) {
        if (metaclass.is(py::type))
            return true;
        return first_in_mro(metaclass, "__instancecheck__").is(own_entry(py::type, "__instancecheck__"));
    }

    static bool reports_own_class(PyTypeObject *type) {
        nb::handle t(reinterpret_cast<PyObject *>(type));
        if (PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr &&
            !first_in_mro(t, "__getattribute__").is(own_entry(py::object, "__getattribute__")))
            return false;
        return first_in_mro(t, "__class__").is(own_entry(py::object, "__class__"));
    }

    // type.__dict__[name] of a built-in type.
    static nb::object own_entry(nb::handle type, const char *name) {
        return type.attr("__dict__")[name];
    }

    // The entry for `name` in the first class dict along type.__mro__ that has one.
    static nb::object first_in_mro(nb::handle type, const char *name) {
        for (nb::handle cls : type.attr("__mro__")) {
            nb::object ns = cls.attr("__dict__");
            if (contains(ns, nb::str(name)))
                return ns[name];
        }
        return nb::none();
    }

    nb::handle classes_[3];
    int classes_state_ = 0;   // 0 not yet tested, 1 not known, 2 known
    std::vector<std::pair<PyTypeObject *, unsigned char>> seen_;
};

// The isinstance tests themselves, in rule order.
Rule isinstance_rule(nb::handle obj, nb::handle datetime, nb::handle base_model, nb::handle enum_) {
    if (is_instance(obj, py::str) || is_instance(obj, py::int_) || is_instance(obj, py::float_) ||
        is_instance(obj, py::bool_))
        return Rule::Keep;
    if (is_instance(obj, py::list) || is_instance(obj, py::tuple))
        return Rule::Sequence;
    if (is_instance(obj, py::dict))
        return Rule::Mapping;
    if (is_instance(obj, datetime))
        return Rule::DateTime;
    if (is_instance(obj, base_model))
        return Rule::Model;
    if (is_instance(obj, enum_))
        return Rule::Member;
    return Rule::Other;
}

struct ToDict {
    explicit ToDict(const Call &call)
        : datetime(module_global(call, "datetime")), base_model(module_global(call, "BaseModel")),
          enum_(module_global(call, "Enum")), rules(datetime, base_model, enum_) {}

    // `owned`: nothing but this conversion refers to `obj` (a dict or list
    // just returned by model_dump, and what such a container alone holds),
    // so it may be filled with converted values in place rather than copied:
    // no one else can tell the difference.
    nb::object operator()(nb::handle obj, bool owned = false) {
        if (is_plain_leaf(obj.ptr()))
            return nb::borrow(obj);
        PyTypeObject *type = Py_TYPE(obj.ptr());
        vorn::RecursionGuard guard(" while converting to plain data");
        if (type == &PyDict_Type)
            return owned ? mapping_in_place(obj) : mapping(obj);
        if (type == &PyList_Type && owned)
            return list_in_place(obj);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return sequence(obj);
        return by_rule(obj);
    }

    NOT_INLINED nb::object by_rule(nb::handle obj) {
        Rule rule;
        if (!rules.lookup(obj, rule))
            rule = rule_of(obj);
        switch (rule) {
        case Rule::Keep: return nb::borrow(obj);
        case Rule::Sequence: return sequence(obj);
        case Rule::Mapping: return mapping(obj);
        case Rule::DateTime: return call_method(obj, name("isoformat", isoformat));
        case Rule::Model: {
            nb::object dumped = call_method(obj, name("model_dump", model_dump));
            return (*this)(dumped, held_alone(dumped.ptr()));
        }
        // A plain enumeration member stands for its value: its attributes
        // are the enumeration's internals.
        case Rule::Member: return (*this)(checked(PyObject_GetAttr(obj.ptr(), name("value", value).ptr())));
        case Rule::Other: break;
        }
        nb::object attrs = attr_or(obj, name("__dict__", dict_name));
        if (attrs.is_valid() && truthy(attrs))
            return (*this)(attrs);
        return checked(PyObject_Str(obj.ptr()));
    }

    Rule rule_of(nb::handle obj) { return isinstance_rule(obj, datetime, base_model, enum_); }

    nb::object sequence(nb::handle obj) {
        nb::list result;
        for_each_element(obj, [&](nb::handle item) { result.append((*this)(item)); });
        return result;
    }

    static bool is_plain_leaf(PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        return value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
               type == &PyBool_Type;
    }

    // A value that nothing but its container refers to is owned with it.
    static bool held_alone(PyObject *value) { return Py_REFCNT(value) == 1; }

    // Replaces each value of the dict `target` by its conversion. Code run by
    // a conversion (a value's __str__, say) can reach `target` through the
    // garbage collector and change it: each entry is held while it is
    // converted, and the walk gives up (false) as soon as `target` is seen
    // no longer to hold the entries it had. `source`, when given, must keep
    // its size meanwhile, as when iterating over it.
    NOT_INLINED bool convert_values(nb::handle target, bool owned, nb::handle source = nb::handle()) {
        Py_ssize_t size = PyDict_Size(target.ptr()), source_size = source ? PyDict_Size(source.ptr()) : 0;
        Py_ssize_t pos = 0, at = 0;
        PyObject *k, *v;
        while (PyDict_Next(target.ptr(), &pos, &k, &v)) {
            if (!is_plain_leaf(v)) {
                {
                    bool alone = owned && held_alone(v);
                    nb::object key = nb::borrow(k), value = nb::borrow(v);
                    nb::object converted = (*this)(value, alone);
                    if (source && PyDict_Size(source.ptr()) != source_size)
                        vorn::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                    if (!holds(target, at, size, key, value))
                        return false;
                    if (!converted.is(value))
                        set_item(target, key, converted);   // the key is there: no entry is added
                }   // the replaced value may go now, and its finaliser run code too
                if (PyDict_Size(target.ptr()) != size)
                    return false;
            }
            at = pos;
        }
        return true;
    }

    // Whether `d` still has `size` entries and the first one from position
    // `at` on is `key` with `value`.
    static bool holds(nb::handle d, Py_ssize_t at, Py_ssize_t size, nb::handle key, nb::handle value) {
        PyObject *k, *v;
        return PyDict_Size(d.ptr()) == size && PyDict_Next(d.ptr(), &at, &k, &v) && k == key.ptr() &&
               v == value.ptr();
    }

    // A copy of a dict has its keys in its order; then each value that
    // converts to another object is replaced.
    nb::object dict_copy(nb::handle source) {
        nb::object result = checked(PyDict_Copy(source.ptr()));
        if (!convert_values(result, false, source))
            vorn::raise(PyExc_RuntimeError, "dictionary changed during iteration");
        return result;
    }

    // A dict or list that nothing but this conversion refers to (a
    // model_dump result, and what such a container alone holds) is filled in
    // place. Changed meanwhile by code that reached it, it is converted anew
    // into a new container, from what it holds then.
    nb::object mapping_in_place(nb::handle d) { return convert_values(d, true) ? nb::borrow(d) : dict_copy(d); }

    NOT_INLINED nb::object list_in_place(nb::handle list) {
        Py_ssize_t size = PyList_Size(list.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_Size(list.ptr()) != size)
                return sequence(list);
            PyObject *raw = PyList_GetItem(list.ptr(), i);
            if (is_plain_leaf(raw))
                continue;
            bool alone = held_alone(raw);
            nb::object item = nb::borrow(raw);
            nb::object converted = (*this)(item, alone);
            if (PyList_Size(list.ptr()) != size || PyList_GetItem(list.ptr(), i) != item.ptr())
                return sequence(list);
            if (!converted.is(item) && PyList_SetItem(list.ptr(), i, converted.release().ptr()) < 0)
                throw nb::python_error();
        }
        return PyList_Size(list.ptr()) == size ? nb::borrow(list) : sequence(list);
    }

    nb::object mapping(nb::handle obj) {
        if (is_exact_dict(obj))
            return dict_copy(obj);
        nb::object result = checked(PyDict_New());
        for_each_mapping_item(obj, [&](nb::handle key, nb::handle value) {
            set_item(result, key, (*this)(value));
        });
        return result;
    }

    static nb::handle name(const char *text, nb::object &slot) {
        if (!slot.is_valid())
            slot = interned(text);
        return slot;
    }

    nb::object datetime, base_model, enum_;
    RuleByType rules;
    nb::object isoformat, model_dump, value, dict_name;
};

nb::object to_dict(Call &call) { return ToDict(call)(call[0]); }

// ------------------------------------------------------------------ convert_keys_to_snake_case

// Plain data (what to_dict gives) is renamed without running any Python code:
// exact dicts and lists, ASCII text keys, leaves of the built-in types. Then
// nothing can change a container while it is walked, and the walk reads the
// containers in place. Anything else met on the way ends that attempt (its
// partial result is dropped unseen) and the walk starts over with strong
// snapshots of every container, as a walk over shallow copies.
struct NotPlain {};

struct SnakeKeys {
    SnakeKeys(const Call &call, nb::handle native, bool careful)
        : call(call), camel(module_global(call, "camel_to_snake_case")), native_camel(camel.is(native)),
          careful(careful || !native_camel) {}

    // Replies repeat the same few keys in every record: each distinct text
    // is converted once per call (the conversion is a function of the text).
    NOT_INLINED nb::object key(nb::handle k) {
        if (!native_camel)
            return camel(k);
        if (!PyUnicode_CheckExact(k.ptr())) {
            if (!careful)
                throw NotPlain{};
            return camel_to_snake(call, k);
        }
        if (!converted.is_valid())
            converted = checked(PyDict_New());
        nb::object known = dict_get(converted, k);
        if (known.is_valid())
            return known;
        nb::object result = ascii_camel_to_snake(k);
        if (!result.is_valid()) {
            if (!careful)
                throw NotPlain{};
            result = regex_camel_to_snake(call, k);
        }
        set_item(converted, k, result);
        return result;
    }

    nb::object operator()(nb::handle data) {
        if (!careful && !is_plain_builtin(data))
            throw NotPlain{};
        if (is_exact_dict(data) || is_dict(data))
            return rename_dict(data);
        if (is_list(data))
            return rename_list(data);
        return nb::borrow(data);
    }

    NOT_INLINED nb::object rename_dict(nb::handle data) {
        vorn::RecursionGuard guard(" while converting keys");
        // Walk a snapshot of the items, so nothing done below can disturb
        // the walk.
        Snapshot items(pool, careful);
        items.take_mapping(data);
        bool shaped = native_camel && is_exact_dict(data);
        if (shaped)
            if (const Shape *shape = find_shape(items))
                return fill(*shape, items);
        nb::object result = checked(PyDict_New());
        std::vector<nb::object> renamed;
        for (size_t i = 0; i < items.size(); i += 2) {
            nb::object new_key = key(items[i]);
            nb::object new_value = (*this)(items[i + 1]);
            set_item(result, new_key, new_value);
            if (shaped)
                renamed.push_back(std::move(new_key));
        }
        if (shaped && items.size() >= 6 && shapes.size() < 16)
            remember(items, std::move(renamed));
        return result;
    }

    NOT_INLINED nb::object rename_list(nb::handle data) {
        vorn::RecursionGuard guard(" while converting keys");
        Snapshot items(pool, careful);
        items.take_iterable(data);
        nb::object result = checked(PyList_New((Py_ssize_t) items.size()));
        if (careful)   // code of others may run meanwhile: no empty slots on show
            for (size_t i = 0; i < items.size(); ++i)
                PyList_SetItem(result.ptr(), (Py_ssize_t) i, Py_NewRef(Py_None));
        for (size_t i = 0; i < items.size(); ++i)
            PyList_SetItem(result.ptr(), (Py_ssize_t) i, (*this)(items[i]).release().ptr());
        return result;
    }

    // Records of one reply share their keys. A dict whose keys are the very
    // key objects, in the same order, of one met before gets its result from
    // a copy of that result's key layout, values then set in the same order:
    // the same entries, without building the table key by key.
    struct Shape {
        std::vector<nb::object> keys, renamed;
        nb::object layout;   // renamed keys -> None, in insertion order
    };

    const Shape *find_shape(const Snapshot &items) const {
        size_t n = items.size() / 2;
        for (const Shape &shape : shapes) {
            if (shape.keys.size() != n)
                continue;
            size_t i = 0;
            while (i < n && shape.keys[i].is(items[2 * i]))
                ++i;
            if (i == n)
                return &shape;
        }
        return nullptr;
    }

    NOT_INLINED nb::object fill(const Shape &shape, const Snapshot &items) {
        nb::object result = checked(PyDict_Copy(shape.layout.ptr()));
        for (size_t i = 0; i < shape.renamed.size(); ++i) {
            nb::object value = (*this)(items[2 * i + 1]);
            set_item(result, shape.renamed[i], value);
        }
        return result;
    }

    NOT_INLINED void remember(const Snapshot &items, std::vector<nb::object> renamed) {
        Shape shape;
        shape.layout = checked(PyDict_New());
        for (size_t i = 0; i < renamed.size(); ++i) {
            shape.keys.push_back(nb::borrow(items[2 * i]));
            set_item(shape.layout, renamed[i], Py_None);
        }
        shape.renamed = std::move(renamed);
        shapes.push_back(std::move(shape));
    }

    const Call &call;
    nb::object camel;
    bool native_camel;
    nb::object converted;      // text -> snake_case text
    std::deque<Shape> shapes;  // stable addresses while values are converted
    bool careful;
    vorn::SnapshotPool pool;   // the snapshots of the walks under way
};

nb::object convert_keys_to_snake_case(Call &call) {
    try {
        return SnakeKeys(call, call.closure(0), false)(call[0]);
    } catch (const NotPlain &) {
    }
    return SnakeKeys(call, call.closure(0), true)(call[0]);
}

// ------------------------------------------------------------------ get_value / has_value

nb::object get_value_of(nb::handle obj, nb::handle key) {
    if (is_exact_dict(obj)) {
        nb::object value = dict_get(obj, key);
        return value.is_valid() ? value : nb::none();
    }
    if (is_dict(obj))
        return obj.attr("get")(key);
    nb::object value = attr_or(obj, key);
    return value.is_valid() ? value : nb::none();
}

bool has_value_of(nb::handle obj, nb::handle key) {
    if (is_dict(obj))
        return contains(obj, key);
    return attr_or(obj, key).is_valid();
}

nb::object get_value(Call &call) { return get_value_of(call[0], call[1]); }
nb::object has_value(Call &call) { return nb::bool_(has_value_of(call[0], call[1])); }

// ------------------------------------------------------------------ filter_json

// get_value and has_value as the module holds them now: the native pair, or
// whatever a host put in their place.
struct Access {
    Access(const Call &call, nb::handle native_get, nb::handle native_has)
        : get_fn(module_global(call, "get_value")), has_fn(module_global(call, "has_value")),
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
        return native ? get_value_of(obj, key) : get_fn(obj, key);
    }
    bool has(nb::handle obj, nb::handle key) const {
        if (only_keys && !is_dict(obj))
            return false;
        return native ? has_value_of(obj, key) : truthy(has_fn(obj, key));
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

using Base = vorn::json::FieldBase;
using Plan = vorn::json::FieldPlan;

// One pass over the fields, each base name found through a dict of those
// met before: the cost follows the number of fields, not its square.
Plan plan_field_paths(nb::handle fields) {
    Plan plan;
    for_each_iterated(fields, [&](nb::handle field) {
        nb::object parts = PyUnicode_CheckExact(field.ptr())
                               ? checked(PyUnicode_Split(field.ptr(), nb::str(".").ptr(), -1))
                               : nb::object(field.attr("split")("."));
        nb::object first = parts[0];
        nb::object position = dict_get(plan.positions, first);
        if (!position.is_valid()) {
            position = nb::int_(plan.bases.size());
            set_item(plan.positions, first, position);
            plan.bases.push_back(Base{first, false, {}, {}});
        }
        Base &base = plan.bases[nb::cast<size_t>(position)];
        Py_ssize_t n = PyObject_Length(parts.ptr());
        if (n < 0)
            throw nb::python_error();
        // A field without a "." is a base name, and one of the fields.
        base.bare |= n == 1;
        if (n > 1) {
            std::vector<nb::object> sub;
            for (Py_ssize_t i = 1; i < n; ++i)
                sub.push_back(parts[i]);
            size_t index = base.sub_paths.size();
            if (base.nodes.empty())
                base.nodes.emplace_back();
            size_t at = 0;
            for (const nb::object &name : sub) {
                base.nodes[at].below.push_back(index);
                nb::object child = dict_get(base.nodes[at].children, name);
                if (!child.is_valid()) {
                    child = nb::int_(base.nodes.size());
                    set_item(base.nodes[at].children, name, child);
                    base.nodes.emplace_back();
                }
                at = nb::cast<size_t>(child);
            }
            base.nodes[at].ends.push_back(index);
            base.sub_paths.push_back(std::move(sub));
        }
    });
    return plan;
}

struct Filter {
    nb::object operator()(nb::handle data) {
        vorn::RecursionGuard guard(" while filtering fields");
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
    NOT_INLINED nb::object pick(nb::handle data) {
        if (!is_dict(data) && (access.only_keys || !attr_or(data, "__dict__").is_valid()))
            return nb::borrow(data);
        nb::dict result;
        // Only the base names among a plain dict's keys can select anything:
        // for a dict with fewer keys than there are base names, these are
        // found from its keys, and taken in the order of the fields. Records
        // of a long list then cost their own size, whatever the paths.
        if (access.native && is_exact_dict(data) && (size_t) PyDict_Size(data.ptr()) < plan.bases.size()) {
            std::vector<size_t> present;
            vorn::for_each_item(data, [&](nb::handle key, nb::handle) {
                nb::object position = dict_get(plan.positions, key);
                if (position.is_valid())
                    present.push_back(nb::cast<size_t>(position));
            });
            std::sort(present.begin(), present.end());
            for (size_t i : present)
                add(result, data, plan.bases[i]);
        } else {
            for (const Base &base : plan.bases)
                add(result, data, base);
        }
        return result;
    }

    // What `base` selects from `data`, put into `result`.
    void add(nb::handle result, nb::handle data, const Base &base) {
        nb::object value = access.found(data, base.name);
        if (!value.is_valid())
            return;
        if (base.bare) {
            set_item(result, base.name, value);
        } else if (is_list(value)) {
            nb::list kept;
            for_each_element(value, [&](nb::handle item) {
                nb::dict selected = select(item, base);
                if (nb::len(selected) > 0)
                    kept.append(selected);
            });
            if (nb::len(kept) > 0)
                set_item(result, base.name, kept);
        } else {
            nb::dict selected = select(value, base);
            if (nb::len(selected) > 0)
                set_item(result, base.name, selected);
        }
    }

    // Only the paths that can lead somewhere below `source` are walked: a
    // plain dict is matched by its keys; what the walk alone can tell keeps
    // every path below it.
    nb::dict select(nb::handle source, const Base &base) {
        nb::dict target;
        std::vector<size_t> paths;
        vorn::json::paths_below(base, source, [&](nb::handle value, int, nb::object &dict) {
            if (access.native && is_exact_dict(value)) {
                dict = nb::borrow(value);
                return vorn::json::Read::Dict;
            }
            if (access.only_keys && !is_dict(value))
                return vorn::json::Read::Nothing;
            return vorn::json::Read::Opaque;
        }, paths);
        for (size_t i : paths)
            walk(source, base.sub_paths[i], target);
        return target;
    }

    // Copies the value at the end of `path` below `source` into `target`,
    // creating the intermediate levels; a path that leads nowhere adds nothing.
    // A path running on below a value that an earlier path placed whole (a
    // text, a list, an object) leaves that value as it is: it already holds
    // all that the longer path could select.
    void walk(nb::handle source, const std::vector<nb::object> &path, nb::handle target) {
        nb::object current = nb::borrow(source);
        size_t last = path.size() - 1;
        for (size_t i = 0; i < last; ++i) {
            current = access.present(current, path[i]);
            if (!current.is_valid())
                return;
        }
        // A plain dict gives the leaf with its presence in one lookup.
        nb::object leaf;
        if (access.native && is_exact_dict(current)) {
            leaf = dict_get(current, path[last]);
            if (!leaf.is_valid())
                return;
        } else if (!access.has(current, path[last])) {
            return;
        }
        nb::object level = nb::borrow(target);
        for (size_t i = 0; i < last; ++i) {
            nb::object next = is_exact_dict(level) ? dict_get(level, path[i]) : nb::object();
            if (!next.is_valid()) {
                if (!contains(level, path[i]))
                    set_item(level, path[i], nb::dict());
                next = checked(PyObject_GetItem(level.ptr(), path[i].ptr()));
            }
            level = std::move(next);
            if (!is_dict(level))
                return;
        }
        set_item(level, path[last], leaf.is_valid() ? leaf : access.get(current, path[last]));
    }

    // The items of a list are filtered by filter_json as the module holds it
    // now: a function a host put in its place, else (invalid) this one.
    nb::object replaced_function() const {
        if (!call)
            return nb::object();
        nb::object current = module_global(*call, "filter_json");
        return current.is(call->function()) ? nb::object() : current;
    }

    const Access &access;
    Plan plan;
    nb::handle fields;
    const Call *call;   // null for the key-only filter, which no host can replace
};

nb::object filter_json(Call &call) {
    nb::handle data = call[0], fields = call[1];
    if (!truthy(fields))
        return nb::borrow(data);
    Access access(call, call.closure(0), call.closure(1));
    Filter filter{access, plan_field_paths(fields), fields, &call};
    return filter(data);
}

// ------------------------------------------------------------------ dictionary path helpers

nb::object merge(nb::handle d1, nb::handle d2) {
    vorn::RecursionGuard guard(" while merging dictionaries");
    nb::object result = d1.attr("copy")();
    auto merge_item = [&](nb::handle key, nb::handle value) {
        if (contains(result, key)) {
            nb::object mine = checked(PyObject_GetItem(result.ptr(), key.ptr()));
            if (is_dict(mine) && is_dict(value)) {
                set_item(result, key, merge(mine, value));
                return;
            }
        }
        set_item(result, key, value);
    };
    for_each_mapping_item(d2, merge_item);
    return result;
}

nb::object merge_dicts(Call &call) { return merge(call[0], call[1]); }

nb::object get_value_by_path(Call &call) {
    nb::object current = nb::borrow(call[0]);
    nb::object it = checked(PyObject_GetIter(call[1].ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(raw);
        if (is_dict(current)) {
            if (!contains(current, key))
                return nb::none();
            current = checked(PyObject_GetItem(current.ptr(), key.ptr()));
        } else if (is_list(current)) {
            nb::list values;
            for_each_iterated(current, [&](nb::handle item) {
                if (is_dict(item) && contains(item, key))
                    values.append(checked(PyObject_GetItem(item.ptr(), key.ptr())));
            });
            current = nb::len(values) > 0 ? nb::object(values) : nb::none();
        } else {
            return nb::none();
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return current;
}

nb::object set_value_by_path(Call &call) {
    nb::handle path = call[1];
    nb::object current = nb::borrow(call[0]);
    nb::object stop = nb::int_(-1);
    nb::object upto_last = checked(PySlice_New(nullptr, stop.ptr(), nullptr));
    nb::object leading = checked(PyObject_GetItem(path.ptr(), upto_last.ptr()));
    for_each_iterated(leading, [&](nb::handle key) {
        if (!contains(current, key))
            set_item(current, key, nb::dict());
        current = checked(PyObject_GetItem(current.ptr(), key.ptr()));
    });
    nb::object last = checked(PyObject_GetItem(path.ptr(), nb::int_(-1).ptr()));
    set_item(current, last, call[2]);
    return nb::none();
}

}  // namespace

namespace vorn::json {

bool is_native_to_dict(nb::handle fn) { return vorn::runs(fn, to_dict); }
bool is_native_key_renaming(nb::handle fn) { return vorn::runs(fn, convert_keys_to_snake_case); }

FieldPlan plan_fields(nb::handle fields) { return plan_field_paths(fields); }

struct PlainRules::State {
    explicit State(nb::handle globals)
        : globals(nb::borrow(globals)), datetime(module_global(globals, "datetime")),
          base_model(module_global(globals, "BaseModel")), enum_(module_global(globals, "Enum")),
          camel(module_global(globals, "camel_to_snake_case")), native_camel(vorn::runs(camel, camel_to_snake_case)),
          rules(datetime, base_model, enum_) {}

    nb::object globals, datetime, base_model, enum_, camel;
    bool native_camel;
    RuleByType rules;
    nb::object renamed;   // text -> snake_case text, for this walk
    nb::object model_dump, value, dict_name;
    nb::object datetime_class, timezone_class, uuid_class;
    bool uuid_looked_up = false;
};

PlainRules::PlainRules(nb::handle module_globals) : state_(new State(module_globals)) {}
PlainRules::~PlainRules() = default;

bool PlainRules::native_renaming() const { return state_->native_camel; }

Rule PlainRules::rule(nb::handle obj) {
    Rule rule;
    if (!state_->rules.lookup(obj, rule))
        rule = isinstance_rule(obj, state_->datetime, state_->base_model, state_->enum_);
    return rule;
}

nb::object PlainRules::dump(nb::handle model) {
    return call_method(model, ToDict::name("model_dump", state_->model_dump));
}

nb::object PlainRules::member_value(nb::handle member) {
    return checked(PyObject_GetAttr(member.ptr(), ToDict::name("value", state_->value).ptr()));
}

nb::object PlainRules::instance_dict(nb::handle obj) {
    nb::object attrs = attr_or(obj, ToDict::name("__dict__", state_->dict_name));
    return attrs.is_valid() && truthy(attrs) ? attrs : nb::object();
}

bool PlainRules::is_member(nb::handle obj) { return is_instance(obj, state_->enum_); }

nb::object PlainRules::rename(nb::handle key) {
    State &s = *state_;
    if (!s.native_camel)
        return s.camel(key);
    if (!PyUnicode_CheckExact(key.ptr()))
        return regex_camel_to_snake(s.globals, key);
    if (!s.renamed.is_valid())
        s.renamed = checked(PyDict_New());
    if (PyObject *known = PyDict_GetItemWithError(s.renamed.ptr(), key.ptr()))
        return nb::borrow(known);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object result = ascii_camel_to_snake(key);
    if (!result.is_valid())
        result = regex_camel_to_snake(s.globals, key);
    if (PyDict_SetItem(s.renamed.ptr(), key.ptr(), result.ptr()) < 0)
        throw nb::python_error();
    return result;
}

PyTypeObject *PlainRules::datetime_type() {
    if (!state_->datetime_class.is_valid())
        state_->datetime_class = vorn::import_from("datetime", "datetime");
    return (PyTypeObject *) state_->datetime_class.ptr();
}

PyTypeObject *PlainRules::timezone_type() {
    if (!state_->timezone_class.is_valid())
        state_->timezone_class = vorn::import_from("datetime", "timezone");
    return (PyTypeObject *) state_->timezone_class.ptr();
}

// No instance of uuid.UUID can exist before the module is loaded: it is not
// loaded for the asking.
PyTypeObject *PlainRules::uuid_type() {
    if (!state_->uuid_looked_up) {
        state_->uuid_looked_up = true;
        nb::object module = nb::steal(PyImport_GetModule(nb::str("uuid").ptr()));
        if (!module.is_valid() && PyErr_Occurred())
            throw nb::python_error();
        if (module.is_valid()) {
            nb::object cls = attr_or(module, "UUID");
            if (cls.is_valid() && PyType_Check(cls.ptr()))
                state_->uuid_class = cls;
        }
    }
    return state_->uuid_class.is_valid() ? (PyTypeObject *) state_->uuid_class.ptr() : nullptr;
}

nb::object filter_keys(nb::handle data, nb::handle fields) {
    if (!truthy(fields))
        return nb::borrow(data);
    Access access = Access::keys_only();
    Filter filter{access, plan_field_paths(fields), fields, nullptr};
    return filter(data);
}

}  // namespace vorn::json

VORN_MODULE(vorn_core_helpers_json, "vorn_core.helpers.json",
            "JSON helper functions for filtering and manipulating JSON data.") {
    using namespace vorn;
    m.attr("re") = import("re");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("Enum") = import_from("enum", "Enum");
    nb::object Any = import_from("typing", "Any"), List = import_from("typing", "List");
    m.attr("Any") = Any;
    m.attr("List") = List;
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");

    nb::object list_of_str = List[py::str];

    nb::object get_value_fn =
        Function("get_value", {arg("obj", Any), arg("key", py::str)}, get_value)
            .doc("Get value from an object or dict using either attribute or key access.")
            .returns(Any)
            .make(m);
    nb::object has_value_fn =
        Function("has_value", {arg("obj", Any), arg("key", py::str)}, has_value)
            .doc("Check if an object or dict has a value using either attribute or key access.")
            .returns(py::bool_)
            .make(m);
    nb::object camel_fn = Function("camel_to_snake_case", {arg("text", py::str)}, camel_to_snake_case)
                              .doc("Convert a camelCase string to snake_case.\n\n"
                                   "Examples:\n"
                                   "    \"helloWorld\" -> \"hello_world\"\n"
                                   "    \"APIResponse\" -> \"api_response\"\n"
                                   "    \"IOStream\" -> \"io_stream\"")
                              .returns(py::str)
                              .make(m);

    // Bound in the order a reader of the module meets them.
    Function("filter_json", {arg("data", Any), arg("fields", list_of_str)}, filter_json)
        .doc("Filter JSON data based on field paths.\n\n"
             "Args:\n"
             "    data: The data to filter (can be dict or object)\n"
             "    fields: List of dot-notation paths to include\n\n"
             "Returns:\n"
             "    Filtered data containing only the specified fields")
        .returns(Any)
        .closure(nb::make_tuple(get_value_fn, has_value_fn))
        .define(m);
    Function("convert_keys_to_snake_case", {arg("data", Any)}, convert_keys_to_snake_case)
        .doc("Recursively convert all dictionary keys from camelCase to snake_case.")
        .returns(Any)
        .closure(nb::make_tuple(camel_fn))
        .define(m);
    m.attr("get_value") = get_value_fn;
    m.attr("has_value") = has_value_fn;
    Function("merge_dicts", {arg("d1", py::dict), arg("d2", py::dict)}, merge_dicts)
        .doc("Deep merge two dictionaries.")
        .returns(py::dict)
        .define(m);
    Function("get_value_by_path", {arg("data", Any), arg("path", list_of_str)}, get_value_by_path)
        .doc("Get a value from nested data using a path list.")
        .returns(Any)
        .define(m);
    Function("set_value_by_path", {arg("target", py::dict), arg("path", list_of_str), arg("value", Any)},
             set_value_by_path)
        .doc("Set a value in a nested dictionary using a path list.")
        .returns(nb::none())
        .define(m);
    Function("to_dict", {arg("obj", Any)}, to_dict)
        .doc("Convert any object to a dictionary recursively.")
        .returns(Any)
        .define(m);
    m.attr("camel_to_snake_case") = camel_fn;
}
