// Small operations on any object: attributes, type tests, truth, membership,
// text.
#include "toolkit/toolkit.h"

namespace vorn {

std::string str(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

// The view points into the UTF-8 buffer cached inside the str object, so it stays valid only while
// `text` is alive; a non-str or unencodable argument raises instead.
std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return {data, (size_t) size};
}

nb::object eq(nb::handle a, nb::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

namespace {
// Takes ownership of the new reference from a getattr call; only a pending AttributeError turns
// into `fallback`, so an error raised inside a property still propagates.
nb::object found_or(PyObject *value, nb::handle fallback) {
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}
}  // namespace

nb::object attr_or(nb::handle obj, const char *name, nb::handle fallback) {
    return found_or(PyObject_GetAttrString(obj.ptr(), name), fallback);
}

nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
    return found_or(PyObject_GetAttr(obj.ptr(), name.ptr()), fallback);
}

bool has_attr(nb::handle obj, const char *name) { return attr_or(obj, name).is_valid(); }

// Uses __name__ when present, otherwise str() of the object itself: a function gives its name, the
// integer 3 gives "3".
std::string name_of(nb::handle obj) {
    nb::object name = attr_or(obj, "__name__");
    return str(name.is_valid() ? name : nb::borrow(obj));
}

nb::object nothing(Call &) { return nb::none(); }

bool is_class(nb::handle obj) { return nb::isinstance(obj, py::type); }

bool is_builtin_class(nb::handle obj) {
    return is_class(obj) && attr_or(obj, "__module__", nb::none()).equal(nb::str("builtins"));
}

// typing.get_origin returns None for a plain class, so list[int] gives list while int stays int.
nb::object origin_or_self(nb::handle obj) {
    nb::object origin = nb::module_::import_("typing").attr("get_origin")(obj);
    return truthy(origin) ? origin : nb::borrow(obj);
}

// A TypeError from issubclass, as when `target` is not a class, counts as not a subclass; other
// errors propagate.
bool is_subclass_of(nb::handle cls, nb::handle target) {
    try {
        return is_class(cls) && nb::issubclass(cls, target);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        return false;
    }
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Only an exact str whose scan reports ASCII takes the C++ path, and with `upper` unset the same
// object comes back without allocating; non-ASCII text and str subclasses go through str.lower.
nb::object lower(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t size;
        const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!s)
            throw nb::python_error();
        AsciiScan scan = scan_ascii(s, (size_t) size);
        if (scan.ascii && !scan.upper)
            return nb::borrow(text);
        if (scan.ascii) {
            std::string lowered(s, (size_t) size);
            ascii_lower(lowered);
            return nb::str(lowered.data(), lowered.size());
        }
    }
    return text.attr("lower")();
}

}  // namespace vorn
