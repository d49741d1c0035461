// Keeping a package class as its module found it, and finding it again per call.
#include "vorn_core/http/_class_snapshot.h"

namespace vorn::class_snapshot {

namespace {

// What decides what a call of a pydantic model class does with its keywords.
constexpr const char *call_path[] = {"__class__", "__new__", "__init__", "__pydantic_validator__"};

// cls.<name> as type.__getattribute__ finds it, as a call itself does. The
// lookup through pydantic's metaclass is slow to reach (it has a __getattr__,
// which answers only for names the class lacks), and runs on every request.
nb::object class_attr(nb::handle cls, nb::handle name) {
    auto getattro = (getattrofunc) PyType_GetSlot(&PyType_Type, Py_tp_getattro);
    return checked(getattro(cls.ptr(), name.ptr()));
}

}  // namespace

void Snapshot::keep(nb::handle module, nb::handle cls, std::initializer_list<const char *> also, nb::handle extra) {
    nb::dict attributes;
    auto take = [&](const char *name) {
        nb::object key = interned(name);
        attributes[key] = class_attr(cls, key);
    };
    for (const char *name : call_path)
        take(name);
    for (const char *name : also)
        take(name);
    kept_.keep(module.attr("__dict__"), {cls}, {attributes, extra});
}

nb::object Snapshot::find(nb::handle globals, nb::handle cls) {
    GlobalMemo::Found found = kept_.find(globals, {cls});
    if (!found || !PyDict_CheckExact(found[0].ptr()))
        return nb::object();
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(found[0].ptr(), &pos, &name, &value))
        if (!class_attr(cls, name).is(value))
            return nb::object();
    return nb::borrow(found[1]);
}

}  // namespace vorn::class_snapshot
