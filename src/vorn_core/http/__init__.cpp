// Package of the HTTP layer: the names hosts use most.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_PACKAGE(vorn_core_http, "vorn_core.http", "Exposes abstraction layer that allows for custom HTTP Servers.") {
    // Each import_into call brings the listed names from one submodule into this package, so these
    // five classes can be imported from vorn_core.http itself.
    import_into(m, "vorn_core.http.fastapi", {"FastApiHttpInterface"});
    import_into(m, "vorn_core.http.header", {"HttpHeaders"});
    import_into(m, "vorn_core.http.interface", {"HttpInterface"});
    import_into(m, "vorn_core.http.model", {"BaseRequestModel"});
    import_into(m, "vorn_core.http.router", {"Router"});
    // The exported list holds exactly the five names imported above, one from each submodule.
    set_all(m, {"FastApiHttpInterface", "HttpInterface", "Router", "HttpHeaders", "BaseRequestModel"});
}
