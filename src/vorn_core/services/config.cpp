// ConfigService: typed, read-only access to the process environment. Every
// call reads os.environ afresh and converts with Python's own int, float,
// str.lower and str.split, so the rules are exactly the interpreter's.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;

// os.environ.get(key, default), with `os` read from the module's globals at
// each call, as a method body would.
nb::object lookup(Call &call, nb::handle key, nb::handle default_value) {
    return vorn::module_global(call, "os").attr("environ").attr("get")(key, default_value);
}

// value -> converter(value), with ValueError giving the default.
nb::object convert_or_default(Call &call, PyObject *converter) {
    nb::object value = lookup(call, call[0], nb::none());
    if (value.is_none())
        return nb::borrow(call[1]);
    try {
        return nb::handle(converter)(value);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError))
            return nb::borrow(call[1]);
        throw;
    }
}

nb::object get_string(Call &call) { return lookup(call, call[0], call[1]); }

nb::object get_int(Call &call) {
    return convert_or_default(call, reinterpret_cast<PyObject *>(&PyLong_Type));
}

nb::object get_float(Call &call) {
    return convert_or_default(call, reinterpret_cast<PyObject *>(&PyFloat_Type));
}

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
    nb::object lowered = value.attr("lower")();
    if (equals_one_of(lowered, {"true", "yes", "1", "on"}))
        return nb::borrow(Py_True);
    if (equals_one_of(lowered, {"false", "no", "0", "off"}))
        return nb::borrow(Py_False);
    return nb::borrow(call[1]);
}

nb::object get_list(Call &call) {
    nb::object value = lookup(call, call[0], nb::none());
    if (value.is_none())
        return nb::borrow(call[2]);
    nb::object pieces = value.attr("split")(call[1]);
    nb::list result;
    for (nb::handle piece : pieces)
        result.append(piece.attr("strip")());
    return result;
}

nb::object require(Call &call) {
    nb::object value = lookup(call, call[0], nb::none());
    if (value.is_none())
        vorn::raise_value_error("Required environment variable " + vorn::str(call[0]) + " is not set");
    return value;
}

nb::object require_as(Call &call) {
    nb::handle key = call[0], type_ = call[1];
    // The class as the module holds it now, as `ConfigService.require(...)` in
    // a method body would find it.
    nb::object cls = vorn::module_global(call, "ConfigService");
    nb::object value = cls.attr("require")(key);
    try {
        if (type_.equal(nb::handle(reinterpret_cast<PyObject *>(&PyBool_Type)))) {
            nb::object result = cls.attr("get_bool")(key);
            if (result.is_none()) {
                PyErr_SetNone(PyExc_ValueError);
                throw nb::python_error();
            }
            return result;
        }
        return type_(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        std::string message = "Environment variable " + vorn::str(key) + " cannot be converted to " +
                              vorn::str(type_.attr("__name__"));
        vorn::raise_from(PyExc_ValueError, message, e.value());
    }
}

}  // namespace

VORN_MODULE(vorn_core_services_config, "vorn_core.services.config",
            "Configuration service for accessing environment variables.") {
    using namespace vorn;
    m.attr("os") = import("os");
    nb::object typing = import("typing");
    nb::object List = typing.attr("List"), Optional = typing.attr("Optional");
    nb::object Type = typing.attr("Type"), TypeVar = typing.attr("TypeVar");
    m.attr("List") = List;
    m.attr("Optional") = Optional;
    m.attr("Type") = Type;
    m.attr("TypeVar") = TypeVar;
    nb::object U = TypeVar("U");
    m.attr("U") = U;

    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle float_t = reinterpret_cast<PyObject *>(&PyFloat_Type);
    nb::handle bool_t = reinterpret_cast<PyObject *>(&PyBool_Type);
    nb::object list_of_str = List[str_t];
    nb::object none = nb::none();

    ClassBuilder(m, "ConfigService")
        .doc("Service for accessing environment variables with type conversion.")
        .staticmethod("get_string", {arg("key", str_t), arg_default("default", none, Optional[str_t])},
                      get_string, "Get a string value from environment variables.", Optional[str_t])
        .staticmethod("get_int", {arg("key", str_t), arg_default("default", none, Optional[int_t])}, get_int,
                      "Get an integer value from environment variables.", Optional[int_t])
        .staticmethod("get_float", {arg("key", str_t), arg_default("default", none, Optional[float_t])},
                      get_float, "Get a float value from environment variables.", Optional[float_t])
        .staticmethod("get_bool", {arg("key", str_t), arg_default("default", none, Optional[bool_t])},
                      get_bool, "Get a boolean value from environment variables.", Optional[bool_t])
        .staticmethod("get_list",
                      {arg("key", str_t), arg_default("separator", nb::str(","), str_t),
                       arg_default("default", none, Optional[list_of_str])},
                      get_list, "Get a list value from environment variables.", Optional[list_of_str])
        .staticmethod("require", {arg("key", str_t)}, require, "Get a required environment variable.", str_t)
        .staticmethod("require_as", {arg("key", str_t), arg("type_", Type[U])}, require_as,
                      "Get a required environment variable converted to the given type.", U)
        .build();
}
