// PluginHandler: the contract through which a handler offers services to its
// plug-ins and takes over each plug-in once it has been created.
#include "toolkit/toolkit.h"

VORN_MODULE(vorn_core_plugin_handler, "vorn_core.plugin.handler", nullptr) {
    nb::object typing = vorn::import("typing");
    nb::object any = typing.attr("Any");
    nb::object injections = vorn::subscript(typing.attr("Dict"), {typing.attr("Type")[any], any});

    using vorn::arg, vorn::As, vorn::Function;
    vorn::ClassBuilder(m, "PluginHandler", vorn::import_from("abc", "ABC"))
        .doc("Base interface for classes that can provide injections to the plugin system.")
        .def(Function("create_injections", {arg("cls"), arg("instance", any)}, vorn::nothing)
                 .doc("Map each service type this handler offers to an object or a factory.")
                 .returns(injections),
             As::Abstract | As::Class)
        .def(Function("initialize_plugin", {arg("cls"), arg("instance", any), arg("plugin", any)}, vorn::nothing)
                 .doc("Take over a plug-in that has just been created.")
                 .returns(nb::none()),
             As::Abstract | As::Class)
        .build();
}
