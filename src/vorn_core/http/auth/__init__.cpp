// Package of the authentication schemas of the HTTP layer: the interface and
// the package's API-key check (loading it loads the client side of the store).
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_PACKAGE(vorn_core_http_auth, "vorn_core.http.auth", "Authentication Module.") {
    import_into(m, "vorn_core.http.auth.api_key", {"ApiKeyAuthenticationSchema", "AuthenticationSchema"});
    set_all(m, {"AuthenticationSchema", "ApiKeyAuthenticationSchema"});
}
