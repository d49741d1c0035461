// The authentication store and its services; modules are reached by their full paths.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication, "vorn_core.authentication", "Authentication modules.") {}
