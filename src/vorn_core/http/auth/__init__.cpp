// Package of the authentication schemas of the HTTP layer.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_http_auth, "vorn_core.http.auth", "Authentication Module.") {}
