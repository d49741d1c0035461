// Access-token records, storage and services.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_token, "vorn_core.authentication.token", "Token Helpers.") {}
