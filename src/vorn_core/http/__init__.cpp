// Package of the HTTP layer: the names hosts use most.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_http, "vorn_core.http", "Exposes abstraction layer that allows for custom HTTP Servers.") {
    vorn::import_into(m, "vorn_core.http.fastapi", {"FastApiHttpInterface"});
    vorn::import_into(m, "vorn_core.http.header", {"HttpHeaders"});
    vorn::import_into(m, "vorn_core.http.interface", {"HttpInterface"});
    vorn::import_into(m, "vorn_core.http.model", {"BaseRequestModel"});
    vorn::import_into(m, "vorn_core.http.router", {"Router"});
    vorn::set_all(m, {"FastApiHttpInterface", "HttpInterface", "Router", "HttpHeaders", "BaseRequestModel"});
}
