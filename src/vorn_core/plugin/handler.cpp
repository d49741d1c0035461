// PluginHandler: the contract through which a handler offers services to its
// plug-ins and takes over each plug-in once it has been created.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_plugin_handler, "vorn_core.plugin.handler", nullptr) {
    nb::object typing = import("typing");
    nb::object any = typing.attr("Any");
    nb::object injections = subscript(typing.attr("Dict"), {subscript(typing.attr("Type"), {any}), any});

    ClassBuilder(m, "PluginHandler", import_from("abc", "ABC"))
        .doc("Base interface for classes that can provide injections to the plugin system.")
        .def(Function("create_injections", {arg("cls"), arg("instance", any)}, nothing)
                 .doc("Map each service type this handler offers to an object or a factory.")
                 .returns(injections),
             As::Abstract | As::Class)
        .def(Function("initialize_plugin", {arg("cls"), arg("instance", any), arg("plugin", any)}, nothing)
                 .doc("Take over a plug-in that has just been created.")
                 .returns(nb::none()),
             As::Abstract | As::Class)
        .build();
}
