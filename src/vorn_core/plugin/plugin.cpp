// Plugin: the base class of plug-ins. A plug-in class names its handler type
// with the decorator of `for_handler`; its registry injects the annotated
// services into every new object before any initialiser runs.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;

nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// __init__(self, *args, **kwargs)
nb::object init(Call &call) {
    nb::handle self = call[0];
    call_with(vorn::super_of(call, self).attr("__init__"), call[1], call[2]);
    for (const char *field : {"name", "description", "version"})
        if (!vorn::truthy(self.attr(field)))
            vorn::raise_value_error("Plugin class " + vorn::str(self.attr("__class__").attr("__name__")) +
                                    " must set name, description, and version as class attributes");
    return nb::none();
}

// The handler type of the nearest class in the MRO that holds one itself.
nb::object get_handler_type(Call &call) {
    for (nb::handle klass : call[0].attr("__mro__"))
        if (vorn::contains(klass.attr("__dict__"), nb::str("_handler_type")))
            return klass.attr("_handler_type");
    return nb::none();
}

nb::object decorate(Call &call) {
    call[0].attr("_handler_type") = call.closure(0);
    return nb::borrow(call[0]);
}

nb::object for_handler(Call &call) {
    nb::object plugin_type = vorn::import("typing").attr("Type")[call.defining_class()];
    return vorn::Function("decorator", {vorn::arg("plugin_cls", plugin_type)}, decorate)
        .returns(plugin_type)
        .closure(nb::make_tuple(call[1]))
        .nested(call.function());
}

nb::object set_registry(Call &call) {
    call[0].attr("_registry") = call[1];
    return nb::none();
}

nb::object handler_type(Call &call) { return call[0].attr("__class__").attr("get_handler_type")(); }

// __new__(cls, *args, **kwargs): the arguments are for the initialiser only.
nb::object new_plugin(Call &call) {
    nb::handle cls = call[0];
    nb::object obj = vorn::super_of(call, cls).attr("__new__")(cls);
    nb::object registry = cls.attr("_registry");
    if (!registry.is_none())
        registry.attr("inject_services")(obj);
    return obj;
}

}  // namespace

VORN_MODULE(vorn_core_plugin_plugin, "vorn_core.plugin.plugin", nullptr) {
    nb::object typing = vorn::import("typing");
    nb::object handler = vorn::import_from("vorn_core.plugin.handler", "PluginHandler");
    nb::object registry = vorn::import_from("vorn_core.plugin.registry", "ServiceRegistry");
    m.attr("PluginHandler") = handler;
    m.attr("ServiceRegistry") = registry;
    nb::object str = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    nb::object handler_class = typing.attr("Type")[handler];
    nb::object optional_handler_class = vorn::optional_of(handler_class);
    nb::object plugin_class = typing.attr("Type")[nb::str("Plugin")];
    nb::list decorator_params;
    decorator_params.append(plugin_class);
    nb::object decorator_type = typing.attr("Callable")[nb::make_tuple(decorator_params, plugin_class)];
    nb::object none = nb::none();

    vorn::ClassBuilder cls(m, "Plugin");
    cls.doc("Base class for VORN Plugins.");
    for (const char *field : {"name", "description", "version"})
        cls.annotate(field, str).attr(field, none);
    cls.annotate("_handler_type", optional_handler_class).attr("_handler_type", none);
    cls.annotate("_registry", vorn::optional_of(registry)).attr("_registry", none);
    cls.method("__init__", {vorn::arg("self"), vorn::varargs(), vorn::varkw()}, init, nullptr, none);
    cls.classmethod("get_handler_type", {vorn::arg("cls")}, get_handler_type,
                    "The handler type declared for this class or its nearest decorated base, or None.",
                    optional_handler_class);
    cls.classmethod("for_handler", {vorn::arg("cls"), vorn::arg("handler_type", handler_class)}, for_handler,
                    "Class decorator declaring the handler type a plug-in class runs on.",
                    decorator_type);
    cls.classmethod("set_registry", {vorn::arg("cls"), vorn::arg("registry", registry)}, set_registry,
                    "Give this class the registry that injects services into its new objects.", none);
    cls.property("handler_type", handler_type, "The handler type declared for this plug-in's class.",
                 optional_handler_class);
    cls.staticmethod("__new__", {vorn::arg("cls"), vorn::varargs(), vorn::varkw()}, new_plugin);
    cls.build();
}
