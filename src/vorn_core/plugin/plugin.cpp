// Plugin: the base class of plug-ins. A plug-in class names its handler type
// with the decorator of `for_handler`; its registry injects the annotated
// services into every new object before any initialiser runs.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// __init__(self, *args, **kwargs)
nb::object init(Call &call) {
    nb::handle self = call[0];
    // The extra arguments go to the next __init__ in the MRO. The required fields are checked only
    // after it returns.
    call_with(super_of(call, self).attr("__init__"), call[1], call[2]);
    // name, description and version must each be truthy on the object or its class, so None, an
    // empty string or 0 fails. The registry never injects into these, since it skips plain value
    // annotations.
    for (const char *field : {"name", "description", "version"})
        if (!truthy(self.attr(field)))
            raise_value_error("Plugin class " + str(self.attr("__class__").attr("__name__")) +
                              " must set name, description, and version as class attributes");
    return nb::none();
}

// The handler type of the nearest class in the MRO that holds one itself.
nb::object get_handler_type(Call &call) {
    // Only a class's own __dict__ counts, so the nearest decorated class wins. For example, B(A)
    // with A decorated for H and B undecorated returns H.
    for (nb::handle klass : call[0].attr("__mro__"))
        if (contains(klass.attr("__dict__"), nb::str("_handler_type")))
            return klass.attr("_handler_type");
    return nb::none();
}

nb::object decorate(Call &call) {
    // The handler type captured when for_handler was called is written onto the decorated class
    // itself, and the same class is returned.
    call[0].attr("_handler_type") = call.closure(0);
    return nb::borrow(call[0]);
}

nb::object for_handler(Call &call) {
    // Used as @Plugin.for_handler(H): the call returns a new decorator that closes over H. Its
    // parameter and return are annotated as Type of the class for_handler is defined on.
    nb::object plugin_type = subscript(import_from("typing", "Type"), {call.defining_class()});
    return Function("decorator", {arg("plugin_cls", plugin_type)}, decorate)
        .returns(plugin_type)
        .closure(nb::make_tuple(call[1]))
        .nested(call.function());
}

nb::object set_registry(Call &call) {
    // The registry is set on the class the method is called on. Subclasses without their own
    // registry read it through inheritance.
    call[0].attr("_registry") = call[1];
    return nb::none();
}

// This reads the class's get_handler_type, so the MRO rule applies and an undecorated class gives
// None.
nb::object handler_type(Call &call) { return call[0].attr("__class__").attr("get_handler_type")(); }

// __new__(cls, *args, **kwargs): the arguments are for the initialiser only.
nb::object new_plugin(Call &call) {
    nb::handle cls = call[0];
    // The object is made from cls alone, so the constructor arguments reach only __init__.
    nb::object obj = super_of(call, cls).attr("__new__")(cls);
    nb::object registry = cls.attr("_registry");
    // A class that was never given a registry creates objects without any services.
    if (!registry.is_none())
        registry.attr("inject_services")(obj);
    return obj;
}

}  // namespace

VORN_MODULE(vorn_core_plugin_plugin, "vorn_core.plugin.plugin", nullptr) {
    nb::object typing = import("typing");
    nb::object handler = import_from("vorn_core.plugin.handler", "PluginHandler");
    nb::object registry = import_from("vorn_core.plugin.registry", "ServiceRegistry");
    m.attr("PluginHandler") = handler;
    m.attr("ServiceRegistry") = registry;
    nb::object handler_class = subscript(typing.attr("Type"), {handler});
    nb::object optional_handler_class = optional(handler_class);
    // The class is named by a string because it does not exist yet while it is being built.
    nb::object plugin_class = subscript(typing.attr("Type"), {nb::str("Plugin")});
    nb::object decorator_type = callable_of({plugin_class}, plugin_class);
    nb::object none = nb::none();

    ClassBuilder cls(m, "Plugin");
    cls.doc("Base class for VORN Plugins.");
    for (const char *field : {"name", "description", "version"})
        cls.field(field, py::str, none);
    cls.field("_handler_type", optional_handler_class, none)
        .field("_registry", optional(registry), none)
        .def(Function("__init__", {arg("self"), varargs(), varkw()}, init).returns(none))
        .def(Function("get_handler_type", {arg("cls")}, get_handler_type)
                 .doc("The handler type declared for this class or its nearest decorated base, or None.")
                 .returns(optional_handler_class),
             As::Class)
        .def(Function("for_handler", {arg("cls"), arg("handler_type", handler_class)}, for_handler)
                 .doc("Class decorator declaring the handler type a plug-in class runs on.")
                 .returns(decorator_type),
             As::Class)
        .def(Function("set_registry", {arg("cls"), arg("registry", registry)}, set_registry)
                 .doc("Give this class the registry that injects services into its new objects.")
                 .returns(none),
             As::Class)
        .def(Function("handler_type", {arg("self")}, handler_type)
                 .doc("The handler type declared for this plug-in's class.")
                 .returns(optional_handler_class),
             As::Property)
        .def(Function("__new__", {arg("cls"), varargs(), varkw()}, new_plugin), As::Static)
        .build();
}
