// The one telemetry call of the host's start-up: Sentry (bridged with
// OpenTelemetry when its configuration says so), else OTLP tracing, else nothing.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object init_telemetry(Call &call) {
    nb::handle config = call[0];
    nb::object sentry_config = config.attr("sentry_config");
    // Truthiness decides, so a configuration value that is falsy counts as absent, exactly like
    // None.
    if (truthy(sentry_config)) {
        // init_sentry and init_otel_with_external_exporter are read from the module's globals at
        // each call, so replacing those names in the module changes what runs.
        module_global(call, "init_sentry")(sentry_config);
        return nb::none();
    }
    nb::object otel_config = config.attr("otel_config");
    // With neither configuration set nothing starts. With only otel_config, the exporter set-up
    // can still raise ValueError when its endpoint or port is unset.
    if (truthy(otel_config))
        module_global(call, "init_otel_with_external_exporter")(otel_config);
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_telemetry_initializer, "vorn_core.telemetry.initializer",
            "Telemetry entry point: Sentry or OTLP tracing from one configuration.") {
    import_into(m, "typing", {"Optional"});
    import_into(m, "vorn_core.telemetry.opentelemetry.initializer",
                {"OpenTelemetryConfig", "init_otel_with_external_exporter"});
    import_into(m, "vorn_core.telemetry.sentry.initializer", {"SentryConfig", "init_sentry"});

    nb::object config =
        ClassBuilder(m, "TelemetryConfig")
            .doc("Which telemetry to start: Sentry when `sentry_config` is set, else OTLP tracing when "
                 "`otel_config` is set.")
            .def(keeping_init({arg_default("sentry_config", nb::none(), optional(m.attr("SentryConfig"))),
                               arg_default("otel_config", nb::none(), optional(m.attr("OpenTelemetryConfig")))})
                     .returns(nb::none()))
            .build();

    Function("init_telemetry", {arg("config", config)}, init_telemetry)
        .doc("Start the telemetry the configuration names: Sentry (its `otel_config` is then ignored), "
             "else OTLP tracing, else nothing.")
        .returns(nb::none())
        .define(m);
}
