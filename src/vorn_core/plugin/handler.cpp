// PluginHandler: the contract through which a handler offers services to its
// plug-ins and takes over each plug-in once it has been created.
#include "toolkit/toolkit.h"

VORN_MODULE(vorn_core_plugin_handler, "vorn_core.plugin.handler", nullptr) {
    nb::object typing = vorn::import("typing");
    nb::object any = typing.attr("Any");
    nb::object injections = vorn::subscript(typing.attr("Dict"), {typing.attr("Type")[any], any});

    vorn::ClassBuilder cls(m, "PluginHandler", vorn::import_from("abc", "ABC"));
    cls.doc("Base interface for classes that can provide injections to the plugin system.");
    cls.abstract_classmethod("create_injections", {vorn::arg("cls"), vorn::arg("instance", any)}, vorn::nothing,
                             "Map each service type this handler offers to an object or a factory.", injections);
    cls.abstract_classmethod("initialize_plugin",
                             {vorn::arg("cls"), vorn::arg("instance", any), vorn::arg("plugin", any)},
                             vorn::nothing, "Take over a plug-in that has just been created.", nb::none());
    cls.build();
}
