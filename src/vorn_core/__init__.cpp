// Package root: publishes the classes a host builds its service with.
#include "toolkit/toolkit.h"

using namespace vorn;

// Each import_into call takes the listed class from its submodule into this package, so a host can
// reach all nine classes from vorn_core itself.
VORN_PACKAGE(vorn_core, "vorn_core", "VORN Core Library Module.") {
    import_into(m, "vorn_core.api.error", {"ErrorResponse"});
    import_into(m, "vorn_core.api.pagination_meta", {"PaginationMeta"});
    import_into(m, "vorn_core.api.response", {"ApiResponse"});
    import_into(m, "vorn_core.http.fastapi", {"FastApiHttpInterface"});
    import_into(m, "vorn_core.http.router", {"Router"});
    import_into(m, "vorn_core.plugin.handler", {"PluginHandler"});
    import_into(m, "vorn_core.plugin.manager", {"PluginManager"});
    import_into(m, "vorn_core.plugin.plugin", {"Plugin"});
    import_into(m, "vorn_core.services.config", {"ConfigService"});
    // The names given to set_all are the same nine classes imported above, so a class added to one
    // list belongs in the other too.
    set_all(m, {"PluginManager", "PluginHandler", "Plugin", "FastApiHttpInterface", "Router", "ErrorResponse",
                "PaginationMeta", "ApiResponse", "ConfigService"});
}
