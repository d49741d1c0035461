// Package of the reply envelope models; the initialiser imports none of them.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_api, "vorn_core.api", "API-Related Utilities.") {}
