#include "vorn_core/http/_own_class.h"

namespace vorn::own_class {

namespace {

// cls.<name> as type.__getattribute__ finds it, as a call itself does. The
// lookup through pydantic's metaclass is slow to reach (it has a __getattr__,
// which answers only for names the class lacks), and runs on every request.
nb::object class_attr(nb::handle cls, nb::handle name) {
    auto getattro = (getattrofunc) PyType_GetSlot(&PyType_Type, Py_tp_getattro);
    return checked(getattro(cls.ptr(), name.ptr()));
}

}  // namespace

nb::dict snapshot(nb::handle cls, std::initializer_list<const char *> names) {
    nb::dict found;
    for (const char *name : names) {
        nb::object key = interned(name);
        found[key] = class_attr(cls, key);
    }
    return found;
}

bool unchanged(nb::handle cls, nb::handle snapshot) {
    if (!PyDict_CheckExact(snapshot.ptr()))
        return false;
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(snapshot.ptr(), &pos, &name, &value))
        if (!class_attr(cls, name).is(value))
            return false;
    return true;
}

}  // namespace vorn::own_class
