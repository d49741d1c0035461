// Package of the HTTP layer.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_http, "vorn_core.http", "Exposes abstraction layer that allows for custom HTTP Servers.") {}
