// Raising Python errors from C++, with causes; recursion guards; the error being handled.
#include "toolkit/toolkit.h"

namespace vorn {

// The exception is made by calling the type with the message as its single argument.
[[noreturn]] void raise_from(nb::handle exc_type, const std::string &message, nb::handle cause) {
    raise_instance(nb::borrow(exc_type)(nb::str(message.c_str(), message.size())), cause);
}

// A valid, non-None cause becomes both __cause__ and __context__; otherwise neither is set here.
// This always ends by throwing, with the exception left as the raised one.
[[noreturn]] void raise_instance(nb::object exc, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

[[noreturn]] void raise(nb::handle exc_type, const std::string &message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw nb::python_error();
}

// With no library, any ImportError matches. Otherwise the missing module's name must equal the
// library or lie under it: "yaml" matches "yaml" and "yaml.cyaml" but not "yamlx".
bool is_import_error_of(nb::python_error &error, const char *library) {
    if (!error.matches(PyExc_ImportError))
        return false;
    if (!library)
        return true;
    nb::object name = error.value().attr("name");
    if (!nb::isinstance<nb::str>(name))
        return false;
    std::string missing = str(name), root = library;
    return missing == root || missing.rfind(root + ".", 0) == 0;
}

[[noreturn]] void raise_missing_extra(nb::python_error &error, const char *extra) {
    nb::handle original = error.value();
    std::string message = str(original);
    // An empty original message gives just "install vorn_core[extra]".
    message += (message.empty() ? "" : "; ") + std::string("install vorn_core[") + extra + "]";
    nb::object renamed;
    try {
        // The same class, so `except ModuleNotFoundError` and the like still match.
        renamed = nb::borrow(original.type())(nb::str(message.c_str(), message.size()),
                                              nb::arg("name") = original.attr("name"),
                                              nb::arg("path") = original.attr("path"));
    } catch (nb::python_error &) {
        throw error;   // a class that cannot be built so: the original error as it was
    }
    raise_instance(renamed, original);
}

[[noreturn]] void raise_type_error(const std::string &message) { raise(PyExc_TypeError, message); }
[[noreturn]] void raise_value_error(const std::string &message) { raise(PyExc_ValueError, message); }


RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0)
        throw nb::python_error();
}
// Leaves the recursion level only when a thread state exists.
RecursionGuard::~RecursionGuard() {
    if (has_thread_state())
        Py_LeaveRecursiveCall();
}

// The previously handled exception is saved here and put back by the destructor.
HandlingScope::HandlingScope(nb::handle error) : previous_(nb::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(error.ptr());
}
HandlingScope::~HandlingScope() {
    if (has_thread_state())
        PyErr_SetHandledException(previous_.ptr());
    else
        previous_.release();
}

}  // namespace vorn
