// CacheService: the cache operations and key composition. A plain class whose
// operations keep nothing; implementations replace set, get and delete.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// namespace::str(arg1)::str(arg2)...; the namespace alone when no part follows.
// The namespace is joined as it is, so one that is not text fails the join
// with the interpreter's own TypeError.
nb::object build_key(Call &call) {
    nb::handle namespace_ = call[0];
    nb::tuple parts = nb::borrow<nb::tuple>(call[1]);
    if (parts.size() == 0)
        return nb::borrow(namespace_);
    nb::list items;
    items.append(namespace_);
    for (nb::handle part : parts)
        items.append(nb::str(part));
    return nb::str("::").attr("join")(items);
}

}  // namespace

VORN_MODULE(vorn_core_helpers_cache_interface, "vorn_core.helpers.cache.interface", nullptr) {
    import_into(m, "typing", {"Any", "Optional", "Type", "TypeVar"});
    nb::object T = m.attr("TypeVar")("T");
    m.attr("T") = T;
    nb::object optional_int = optional(py::int_);
    nb::object optional_class = optional(subscript(m.attr("Type"), {T}));

    ClassBuilder(m, "CacheService")
        .doc("Cache interface template.")
        .def(Function("build_key", {arg("namespace", py::str), varargs("args", m.attr("Any"))}, build_key)
                 .returns(py::str),
             As::Static)
        .def(Function("set",
                      {arg("self"), arg("key", py::str), arg("value", py::str),
                       arg_default("ttl", nb::none(), optional_int)},
                      nothing))
        .def(Function("get", {arg("self"), arg("key", py::str), arg_default("clazz", nb::none(), optional_class)},
                      nothing)
                 .returns(optional(T)))
        .def(Function("delete", {arg("self"), arg("key", py::str)}, nothing).returns(nb::none()))
        .build();
}
