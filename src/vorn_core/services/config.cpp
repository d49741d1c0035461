// ConfigService: typed, read-only access to the process environment. Every
// call reads os.environ afresh and converts with Python's own int, float,
// str.lower and str.split, so the rules are exactly the interpreter's.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// os.environ.get(key, default), with `os` read from the module's globals at
// each call, as a method body would.
nb::object lookup(Call &call, nb::handle key, nb::handle default_value) {
    return module_global(call, "os").attr("environ").attr("get")(key, default_value);
}

// value -> converter(value), with ValueError giving the default.
nb::object convert_or_default(Call &call, nb::handle converter) {
    // call[0] is the key and call[1] the default. An unset variable returns the default without
    // converting.
    nb::object value = lookup(call, call[0], nb::none());
    if (value.is_none())
        return nb::borrow(call[1]);
    try {
        // Only ValueError falls back to the default. get_int turns "42" or " 42 " into 42 and
        // gives the default for "4.5" or "abc"; get_float turns "1e3" into 1000.0. Other errors
        // propagate.
        return converter(value);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError))
            return nb::borrow(call[1]);
        throw;
    }
}

// The default goes straight to os.environ.get, so it comes back unchanged, whatever its type.
nb::object get_string(Call &call) { return lookup(call, call[0], call[1]); }

nb::object get_int(Call &call) { return convert_or_default(call, py::int_); }

nb::object get_float(Call &call) { return convert_or_default(call, py::float_); }

bool equals_one_of(nb::handle text, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (text.equal(nb::str(w)))
            return true;
    return false;
}

nb::object get_bool(Call &call) {
    nb::object value = lookup(call, call[0], nb::none());
    if (value.is_none())
        return nb::borrow(call[1]);
    // Matching ignores case but not spaces: "YES" gives True, while " yes" and "maybe" give the
    // default, which is None unless one is passed.
    nb::object lowered = value.attr("lower")();
    if (equals_one_of(lowered, {"true", "yes", "1", "on"}))
        return nb::borrow(Py_True);
    if (equals_one_of(lowered, {"false", "no", "0", "off"}))
        return nb::borrow(Py_False);
    return nb::borrow(call[1]);
}

nb::object get_list(Call &call) {
    nb::object value = lookup(call, call[0], nb::none());
    // Here call[1] is the separator and call[2] the default.
    if (value.is_none())
        return nb::borrow(call[2]);
    // Pieces are trimmed but not dropped: "a, b,,c" gives ['a', 'b', '', 'c'], and a variable set
    // to the empty string gives [''].
    nb::object pieces = value.attr("split")(call[1]);
    nb::list result;
    for (nb::handle piece : pieces)
        result.append(piece.attr("strip")());
    return result;
}

nb::object require(Call &call) {
    nb::object value = lookup(call, call[0], nb::none());
    // Only an unset variable raises; one set to the empty string returns "".
    if (value.is_none())
        raise_value_error("Required environment variable " + str(call[0]) + " is not set");
    return value;
}

[[noreturn]] void cannot_convert(nb::handle key, nb::handle type_, nb::handle cause) {
    // The new ValueError is chained to cause, which becomes its __cause__.
    raise_from(PyExc_ValueError,
               "Environment variable " + str(key) + " cannot be converted to " + str(type_.attr("__name__")),
               cause);
}

nb::object require_as(Call &call) {
    nb::handle key = call[0], type_ = call[1];
    // The class as the module holds it now, as `ConfigService.require(...)` in
    // a method body would find it.
    nb::object cls = module_global(call, "ConfigService");
    // require runs first, so an unset variable raises its error before any conversion. The text it
    // returns is used only outside the bool branch.
    nb::object value = cls.attr("require")(key);
    // bool is special-cased because bool(text) is True for any non-empty string. get_bool's word
    // list decides instead, and an unrecognised word raises a ValueError chained to a new, empty
    // ValueError.
    if (type_.equal(py::bool_)) {
        nb::object result = cls.attr("get_bool")(key);
        if (result.is_none())
            cannot_convert(key, type_, nb::handle(PyExc_ValueError)());
        return result;
    }
    try {
        // Any other type is called on the text; for example, int on "abc" raises ValueError, which
        // is re-raised with this variable's name. Other exceptions propagate unchanged.
        return type_(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        cannot_convert(key, type_, e.value());
    }
}

}  // namespace

VORN_MODULE(vorn_core_services_config, "vorn_core.services.config",
            "Configuration service for accessing environment variables.") {
    // os is kept in the module's globals so that lookup finds it there at each call.
    m.attr("os") = import("os");
    import_into(m, "typing", {"List", "Optional", "Type", "TypeVar"});
    nb::object U = m.attr("TypeVar")("U");
    m.attr("U") = U;

    using py::str, py::int_, py::float_, py::bool_;
    nb::object list_of_str = subscript(m.attr("List"), {str});
    nb::object none = nb::none();

    ClassBuilder(m, "ConfigService")
        .doc("Service for accessing environment variables with type conversion.")
        .def(Function("get_string", {arg("key", str), arg_default("default", none, optional(str))}, get_string)
                 .doc("Get a string value from environment variables.")
                 .returns(optional(str)),
             As::Static)
        .def(Function("get_int", {arg("key", str), arg_default("default", none, optional(int_))}, get_int)
                 .doc("Get an integer value from environment variables.")
                 .returns(optional(int_)),
             As::Static)
        .def(Function("get_float", {arg("key", str), arg_default("default", none, optional(float_))}, get_float)
                 .doc("Get a float value from environment variables.")
                 .returns(optional(float_)),
             As::Static)
        .def(Function("get_bool", {arg("key", str), arg_default("default", none, optional(bool_))}, get_bool)
                 .doc("Get a boolean value from environment variables.")
                 .returns(optional(bool_)),
             As::Static)
        .def(Function("get_list",
                      {arg("key", str), arg_default("separator", nb::str(","), str),
                       arg_default("default", none, optional(list_of_str))},
                      get_list)
                 .doc("Get a list value from environment variables.")
                 .returns(optional(list_of_str)),
             As::Static)
        .def(Function("require", {arg("key", str)}, require).doc("Get a required environment variable.").returns(str),
             As::Static)
        .def(Function("require_as", {arg("key", str), arg("type_", subscript(m.attr("Type"), {U}))}, require_as)
                 .doc("Get a required environment variable converted to the given type.")
                 .returns(U),
             As::Static)
        .build();
}
