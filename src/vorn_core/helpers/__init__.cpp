// Package of helper modules; each is imported by its full path.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_helpers, "vorn_core.helpers", "Module for helpers classes and functions.") {}
