// to_dict: plain data (dicts, lists, text, numbers) from any value, by the
// rules of _plain_rules applied at every level. It runs on every reply and
// reads dicts and lists through the C API in place, which the wrappers'
// checks and copies would make several times slower.
#include "vorn_core/helpers/_plain_data.h"
#include "vorn_core/helpers/_plain_rules.h"

namespace vorn::plain_data {

namespace {

using plain_rules::Rule;

struct ToDict {
    explicit ToDict(nb::handle globals) : rules(globals) {}

    // `owned`: nothing but this conversion refers to `obj` (a dict or list
    // just returned by model_dump, and what such a container alone holds),
    // so it may be filled with converted values in place rather than copied:
    // no one else can tell the difference.
    nb::object operator()(nb::handle obj, bool owned = false) {
        if (is_plain_leaf(obj.ptr()))
            return nb::borrow(obj);
        PyTypeObject *type = Py_TYPE(obj.ptr());
        RecursionGuard guard(" while converting to plain data");
        if (type == &PyDict_Type)
            return owned ? mapping_in_place(obj) : mapping(obj);
        if (type == &PyList_Type && owned)
            return list_in_place(obj);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return sequence(obj);
        return by_rule(obj);
    }

    VORN_NOT_INLINED nb::object by_rule(nb::handle obj) {
        switch (rules.rule(obj)) {
        case Rule::Keep: return nb::borrow(obj);
        case Rule::Sequence: return sequence(obj);
        case Rule::Mapping: return mapping(obj);
        case Rule::DateTime: return rules.isoformat(obj);
        case Rule::Model: {
            nb::object dumped = rules.dump(obj);
            return (*this)(dumped, held_alone(dumped.ptr()));
        }
        // A plain enumeration member stands for its value: its attributes
        // are the enumeration's internals.
        case Rule::Member: return (*this)(rules.member_value(obj));
        case Rule::Other: break;
        }
        nb::object attrs = rules.instance_dict(obj);
        if (attrs.is_valid())
            return (*this)(attrs);
        return checked(PyObject_Str(obj.ptr()));
    }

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
    VORN_NOT_INLINED bool convert_values(nb::handle target, bool owned, nb::handle source = nb::handle()) {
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
                        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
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
            raise(PyExc_RuntimeError, "dictionary changed during iteration");
        return result;
    }

    // A dict or list that nothing but this conversion refers to (a
    // model_dump result, and what such a container alone holds) is filled in
    // place. Changed meanwhile by code that reached it, it is converted anew
    // into a new container, from what it holds then.
    nb::object mapping_in_place(nb::handle d) { return convert_values(d, true) ? nb::borrow(d) : dict_copy(d); }

    VORN_NOT_INLINED nb::object list_in_place(nb::handle list) {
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

    plain_rules::Rules rules;
};
}  // namespace

nb::object to_dict(Call &call) { return ToDict(call.globals())(call[0]); }

bool is_native_to_dict(nb::handle fn) { return runs(fn, to_dict); }

}  // namespace vorn::plain_data
