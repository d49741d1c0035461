// Package of the exception family.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_exception, "vorn_core.exception", "Exception modules.") {}
