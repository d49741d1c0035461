// Package root: publishes the classes a host builds its service with.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core, "vorn_core", "VORN Core Library Module.") {
    vorn::import_into(m, "vorn_core.api.error", {"ErrorResponse"});
    vorn::import_into(m, "vorn_core.api.pagination_meta", {"PaginationMeta"});
    vorn::import_into(m, "vorn_core.api.response", {"ApiResponse"});
    vorn::import_into(m, "vorn_core.http.fastapi", {"FastApiHttpInterface"});
    vorn::import_into(m, "vorn_core.http.router", {"Router"});
    vorn::import_into(m, "vorn_core.plugin.handler", {"PluginHandler"});
    vorn::import_into(m, "vorn_core.plugin.manager", {"PluginManager"});
    vorn::import_into(m, "vorn_core.plugin.plugin", {"Plugin"});
    vorn::import_into(m, "vorn_core.services.config", {"ConfigService"});
    vorn::set_all(m, {"PluginManager", "PluginHandler", "Plugin", "FastApiHttpInterface", "Router", "ErrorResponse",
                      "PaginationMeta", "ApiResponse", "ConfigService"});
}
