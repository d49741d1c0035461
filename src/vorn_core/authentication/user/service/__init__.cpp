// The user services: registration, lookup and log-in. Each is imported from
// its own module; the package exports nothing.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user_service, "vorn_core.authentication.user.service", "User services.") {}
