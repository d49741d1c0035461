// Package of the Sentry set-up; its names live in the initializer module.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_telemetry_sentry, "vorn_core.telemetry.sentry", nullptr) {}
