// Package root: publishes the classes a host builds its service with.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core, "vorn_core", "VORN Core Library Module.") {
    m.attr("ErrorResponse") = vorn::import_from("vorn_core.api.error", "ErrorResponse");
    m.attr("PaginationMeta") = vorn::import_from("vorn_core.api.pagination_meta", "PaginationMeta");
    m.attr("ApiResponse") = vorn::import_from("vorn_core.api.response", "ApiResponse");
    m.attr("FastApiHttpInterface") = vorn::import_from("vorn_core.http.fastapi", "FastApiHttpInterface");
    m.attr("Router") = vorn::import_from("vorn_core.http.router", "Router");
    m.attr("PluginHandler") = vorn::import_from("vorn_core.plugin.handler", "PluginHandler");
    m.attr("PluginManager") = vorn::import_from("vorn_core.plugin.manager", "PluginManager");
    m.attr("Plugin") = vorn::import_from("vorn_core.plugin.plugin", "Plugin");
    m.attr("ConfigService") = vorn::import_from("vorn_core.services.config", "ConfigService");
    vorn::set_all(m, {"PluginManager", "PluginHandler", "Plugin", "FastApiHttpInterface", "Router", "ErrorResponse",
                      "PaginationMeta", "ApiResponse", "ConfigService"});
}
