// Users of a client: key codec, records, storage and services.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user, "vorn_core.authentication.user", "User modules.") {}
