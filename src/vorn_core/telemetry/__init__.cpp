// Package of the telemetry set-up: OpenTelemetry tracing and Sentry.
#include "toolkit/toolkit.h"

using namespace vorn;

// The telemetry names from three modules are gathered into this package, and __all__ lists the
// same five, so a star import brings the configuration classes and init_telemetry.
VORN_PACKAGE(vorn_core_telemetry, "vorn_core.telemetry", "Telemetry set-up: OpenTelemetry tracing and Sentry.") {
    import_into(m, "vorn_core.telemetry.initializer", {"TelemetryConfig", "init_telemetry"});
    import_into(m, "vorn_core.telemetry.opentelemetry.initializer", {"FastAPIConfig", "OpenTelemetryConfig"});
    import_into(m, "vorn_core.telemetry.sentry.initializer", {"SentryConfig"});
    set_all(m, {"OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"});
}
