// Package of the OpenTelemetry set-up; its names live in the initializer module.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_telemetry_opentelemetry, "vorn_core.telemetry.opentelemetry", nullptr) {}
