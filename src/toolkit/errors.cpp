// Raising Python errors from C++, with causes; recursion guards; the error being handled.
#include "toolkit/toolkit.h"

namespace vorn {

[[noreturn]] void raise_from(nb::handle exc_type, const std::string &message, nb::handle cause) {
    raise_instance(nb::borrow(exc_type)(nb::str(message.c_str(), message.size())), cause);
}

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

[[noreturn]] void raise_type_error(const std::string &message) { raise(PyExc_TypeError, message); }
[[noreturn]] void raise_value_error(const std::string &message) { raise(PyExc_ValueError, message); }


RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0)
        throw nb::python_error();
}
RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

HandlingScope::HandlingScope(nb::handle error) : previous_(nb::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(error.ptr());
}
HandlingScope::~HandlingScope() { PyErr_SetHandledException(previous_.ptr()); }

}  // namespace vorn
