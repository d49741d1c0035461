// ServiceRegistry: the type-keyed table of services one handler offers, and
// the injection of those services into a plug-in object by its annotations.
#include "toolkit/toolkit.h"
#include "vorn_core/plugin/_service_match.h"

using namespace vorn;

namespace {

nb::object init(Call &call) {
    call[0].attr("_services") = nb::dict();
    return nb::none();
}

nb::object register_service(Call &call) {
    call[0].attr("_services")[call[1]] = call[2];
    return nb::none();
}

nb::object get(Call &call) {
    nb::handle service_type = call[1];
    if (is_builtin_class(service_type))
        raise_type_error("Built-in type " + str(service_type.attr("__name__")) +
                         " cannot be injected. Pass this value directly instead.");
    nb::object services = call[0].attr("_services");
    if (!contains(services, service_type))
        raise(PyExc_KeyError, "Service " + name_of(service_type) + " not registered");
    return services[service_type];
}

// The value of the first registered key that serves the annotation by
// subclass; the first match ends the walk, whatever its value.
nb::object find_by_subclass(nb::handle services, nb::handle annotated) {
    nb::object key = service_match::first_subclass_key(services, annotated);
    return key.is_valid() ? nb::object(services[key]) : nb::none();
}

// A plain value type (text, number, container) names the plug-in's own data,
// never a service: otherwise a text registered as a global service would
// overwrite every plug-in's name, description and version. `object` keeps
// meaning "any service".
bool is_value_annotation(nb::handle annotated) {
    nb::object cls = origin_or_self(annotated);
    return !cls.is(py::object) && is_builtin_class(cls);
}

nb::object inject_services(Call &call) {
    nb::handle target = call[1];
    nb::object hints = import("typing").attr("get_type_hints")(target.attr("__class__"));
    nb::object services = call[0].attr("_services");
    nb::list pairs(hints.attr("items")());
    for (nb::handle pair : pairs) {
        nb::handle name = pair[0], annotated = pair[1];
        if (is_value_annotation(annotated))
            continue;
        nb::object service = services.attr("get")(annotated);
        if (service.is_none())
            service = find_by_subclass(services, annotated);
        if (service.is_none())
            continue;
        // A callable that is not a class is a factory: each object gets a fresh product.
        if (PyCallable_Check(service.ptr()) && !is_class(service))
            service = service();
        nb::setattr(target, name, service);
    }
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_plugin_registry, "vorn_core.plugin.registry", nullptr) {
    nb::object typing = import("typing");
    nb::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;
    nb::object type_of_t = subscript(typing.attr("Type"), {T});
    nb::object none = nb::none();

    ClassBuilder(m, "ServiceRegistry")
        .doc("Registry for core services that can be injected into plugins.")
        .def(Function("__init__", {arg("self")}, init).returns(none))
        .def(Function("register", {arg("self"), arg("service_type", type_of_t), arg("instance", T)}, register_service)
                 .doc("Register a service object or factory under the given type.")
                 .returns(none))
        .def(Function("get", {arg("self"), arg("service_type", type_of_t)}, get)
                 .doc("Return the value registered under exactly this type.")
                 .returns(T))
        .def(Function("inject_services", {arg("self"), arg("target", typing.attr("Any"))}, inject_services)
                 .doc("Set each annotated attribute of the target that a registered service matches.")
                 .returns(none))
        .build();
}
