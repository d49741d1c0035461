// Parameters and signatures, errors, recursion guards, logging and text helpers.
#include "toolkit/toolkit.h"

namespace vorn {
namespace {

// An invalid default or annotation handle leaves that field unset, and make_signature then leaves
// it out.
Param make_param(const char *name, Kind kind, nb::handle default_value, nb::handle annotation) {
    Param p;
    p.name = name;
    p.kind = kind;
    if (default_value.is_valid())
        p.default_value = nb::borrow(default_value);
    if (annotation.is_valid())
        p.annotation = nb::borrow(annotation);
    return p;
}

// Gives the inspect.Parameter attribute name for each Kind; the last return only covers a value
// outside the enum.
const char *kind_name(Kind k) {
    switch (k) {
    case Kind::PositionalOnly: return "POSITIONAL_ONLY";
    case Kind::PositionalOrKeyword: return "POSITIONAL_OR_KEYWORD";
    case Kind::VarPositional: return "VAR_POSITIONAL";
    case Kind::KeywordOnly: return "KEYWORD_ONLY";
    case Kind::VarKeyword: return "VAR_KEYWORD";
    }
    return "POSITIONAL_OR_KEYWORD";
}

// The module-level logging functions log through the root logger and first configure a basic
// handler if the root has none.
void root_log(const char *level, const std::string &message) {
    nb::module_::import_("logging").attr(level)(nb::str(message.c_str(), message.size()));
}

}  // namespace

// The builders fix the kind: arg forms are positional-or-keyword, kwonly forms keyword-only,
// varargs and varkw the star forms, and only the _default forms carry a default.
Param arg(const char *name, nb::handle annotation) {
    return make_param(name, Kind::PositionalOrKeyword, nb::handle(), annotation);
}
Param arg_default(const char *name, nb::handle default_value, nb::handle annotation) {
    return make_param(name, Kind::PositionalOrKeyword, default_value, annotation);
}
Param kwonly(const char *name, nb::handle annotation) {
    return make_param(name, Kind::KeywordOnly, nb::handle(), annotation);
}
Param kwonly_default(const char *name, nb::handle default_value, nb::handle annotation) {
    return make_param(name, Kind::KeywordOnly, default_value, annotation);
}
Param varargs(const char *name, nb::handle annotation) {
    return make_param(name, Kind::VarPositional, nb::handle(), annotation);
}
Param varkw(const char *name, nb::handle annotation) {
    return make_param(name, Kind::VarKeyword, nb::handle(), annotation);
}

// Defaults and annotations are passed only when set; a required parameter after a defaulted one,
// or a repeated name, makes inspect.Signature raise ValueError.
nb::object make_signature(const std::vector<Param> &params, nb::handle return_annotation) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list items;
    for (const Param &p : params) {
        nb::dict kw;
        if (p.default_value.is_valid())
            kw["default"] = p.default_value;
        if (p.annotation.is_valid())
            kw["annotation"] = p.annotation;
        items.append(parameter(p.name.c_str(), parameter.attr(kind_name(p.kind)), **kw));
    }
    if (return_annotation.is_valid())
        return inspect.attr("Signature")(items, nb::arg("return_annotation") = return_annotation);
    return inspect.attr("Signature")(items);
}

// Builds the exception by calling `exc_type` with the message as its only argument, then hands it
// on to be chained.
[[noreturn]] void raise_from(nb::handle exc_type, const std::string &message, nb::handle cause) {
    raise_instance(nb::borrow(exc_type)(nb::str(message.c_str(), message.size())), cause);
}

// A null or None cause leaves the exception unchained; both setters steal a reference, which is
// why each gets its own Py_NewRef.
[[noreturn]] void raise_instance(nb::object exc, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    // The interpreter takes over the released reference, and nb::python_error then picks up the
    // pending error so C++ unwinds carrying it.
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

// The message is read as a C string, so any text after an embedded null byte is dropped.
[[noreturn]] void raise(nb::handle exc_type, const std::string &message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_type_error(const std::string &message) { raise(PyExc_TypeError, message); }
[[noreturn]] void raise_value_error(const std::string &message) { raise(PyExc_ValueError, message); }


// Counts toward the interpreter's recursion limit, so deep nesting through native code raises
// RecursionError naming `where` instead of overflowing the stack; a throwing constructor runs no
// destructor, so the count is only undone after a successful enter.
RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0)
        throw nb::python_error();
}
RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

void log_debug(const std::string &message) { root_log("debug", message); }
void log_info(const std::string &message) { root_log("info", message); }
void log_warning(const std::string &message) { root_log("warning", message); }
void log_error(const std::string &message) { root_log("error", message); }

// Uses the current sys.stdout, so redirection by contextlib.redirect_stdout is honoured.
void print(const std::string &text) {
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(nb::str(text.c_str(), text.size()));
    out.attr("write")("\n");
}

std::string str(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

namespace {
// Only AttributeError becomes `fallback`; errors raised by properties or __getattr__ still
// propagate as C++ exceptions.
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

// Without a __name__ attribute it falls back to str() of the object: a function gives its name,
// the integer 3 gives "3".
std::string name_of(nb::handle obj) {
    nb::object name = attr_or(obj, "__name__");
    return str(name.is_valid() ? name : nb::borrow(obj));
}

nb::object none() { return nb::none(); }

nb::object nothing(Call &) { return nb::none(); }


// Follows the full isinstance protocol, __instancecheck__ included, and turns its -1 failure into
// a C++ exception.
bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool is_subclass(nb::handle cls, nb::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool is_class(nb::handle obj) { return is_instance(obj, py::type); }

bool is_builtin_class(nb::handle obj) {
    return is_class(obj) && attr_or(obj, "__module__", nb::none()).equal(nb::str("builtins"));
}

nb::object origin_or_self(nb::handle obj) {
    nb::object origin = nb::module_::import_("typing").attr("get_origin")(obj);
    return truthy(origin) ? origin : nb::borrow(obj);
}

// A non-class first argument is false through is_class; a TypeError from issubclass, as for a
// target that is not a class, also gives false.
bool is_subclass_of(nb::handle cls, nb::handle target) {
    try {
        return is_class(cls) && is_subclass(cls, target);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        return false;
    }
}

// Uses the `in` protocol, so a dict tests its keys and a str tests for a substring.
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

// Only an exact str whose scan reports ASCII is handled in C++; with `upper` unset the same object
// is returned unchanged, other ASCII text is copied and lowered, and everything else uses
// str.lower.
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
