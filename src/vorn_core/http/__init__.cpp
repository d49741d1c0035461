// Package of the HTTP layer: the names hosts use most.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_http, "vorn_core.http", "Exposes abstraction layer that allows for custom HTTP Servers.") {
    m.attr("FastApiHttpInterface") = vorn::import_from("vorn_core.http.fastapi", "FastApiHttpInterface");
    m.attr("HttpHeaders") = vorn::import_from("vorn_core.http.header", "HttpHeaders");
    m.attr("HttpInterface") = vorn::import_from("vorn_core.http.interface", "HttpInterface");
    m.attr("BaseRequestModel") = vorn::import_from("vorn_core.http.model", "BaseRequestModel");
    m.attr("Router") = vorn::import_from("vorn_core.http.router", "Router");
    vorn::set_all(m, {"FastApiHttpInterface", "HttpInterface", "Router", "HttpHeaders", "BaseRequestModel"});
}
