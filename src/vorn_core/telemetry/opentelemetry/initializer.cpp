// OpenTelemetry tracing for the host's process: a tracer provider that exports
// over OTLP/gRPC in batches, or hands its spans to Sentry, installed
// process-wide, then the FastAPI application and LangChain instrumented as the
// configuration asks. Every library name is a module global read at each call,
// as a Python function reads its globals.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object otel_config_init(Call &call) {
    // The positions are endpoint, port, attributes, fastapi_config, use_langchain.
    nb::handle self = call[0], attributes = call[3];
    self.attr("endpoint") = call[1];
    self.attr("port") = call[2];
    // One new mapping per object when none is given; a caller's mapping is kept as is.
    self.attr("attributes") = attributes.is_none() ? nb::object(nb::dict()) : nb::borrow(attributes);
    self.attr("fastapi_config") = call[4];
    self.attr("use_langchain") = call[5];
    // provider stays None until one of the set-up functions builds one.
    self.attr("provider") = nb::none();
    return nb::none();
}

// Resource(attributes=...) -> TracerProvider(resource=...), stored in the configuration.
nb::object build_provider(Call &call, nb::handle initializer) {
    // Each call builds a new provider from the current attributes and overwrites the
    // configuration's provider.
    nb::object resource = module_global(call, "Resource")(nb::arg("attributes") = initializer.attr("attributes"));
    initializer.attr("provider") = module_global(call, "TracerProvider")(nb::arg("resource") = resource);
    return initializer.attr("provider");
}

void install_provider(Call &call, nb::handle initializer) {
    module_global(call, "trace").attr("set_tracer_provider")(initializer.attr("provider"));
}

void auto_initialize(Call &call, nb::handle initializer) {
    module_global(call, "_auto_initialize_services")(initializer);
}

nb::object init_otel_with_external_exporter(Call &call) {
    nb::handle initializer = call[0];
    // The defaults, endpoint "" and port 0, are both falsy, so a configuration built with defaults
    // raises here before anything is built.
    if (!truthy(initializer.attr("endpoint")) || !truthy(initializer.attr("port")))
        raise_value_error("Endpoint and port must be set before initializing OpenTelemetry.");
    build_provider(call, initializer);
    // The endpoint text is used as given: a scheme, path or trailing "/" stays.
    nb::str endpoint(nb::str("{}:{}").attr("format")(initializer.attr("endpoint"), initializer.attr("port")));
    nb::object exporter = module_global(call, "OTLPSpanExporter")(nb::arg("endpoint") = endpoint);
    nb::object processor = module_global(call, "BatchSpanProcessor")(exporter);
    // The batch processor is attached before the provider is installed, so the installed provider
    // exports from its first span.
    initializer.attr("provider").attr("add_span_processor")(processor);
    // The tracer provider is installed process-wide, and OpenTelemetry accepts the global provider
    // only once, so a second set-up in the same process leaves the first in place.
    install_provider(call, initializer);
    // Instrumentation comes last, once the global provider is in place.
    auto_initialize(call, initializer);
    return nb::none();
}

nb::object init_otel_sentry(Call &call) {
    nb::handle initializer = call[0];
    // There is no endpoint or port check on this path: spans go to Sentry's span processor instead
    // of an exporter.
    build_provider(call, initializer);
    initializer.attr("provider").attr("add_span_processor")(module_global(call, "SentrySpanProcessor")());
    install_provider(call, initializer);
    // Sentry's propagator replaces the global text-map propagator, so trace context in incoming
    // and outgoing headers is handled by Sentry's propagator.
    module_global(call, "set_global_textmap")(module_global(call, "SentryPropagator")());
    auto_initialize(call, initializer);
    return nb::none();
}

// The application first, then LangChain, each only when asked for.
nb::object auto_initialize_services(Call &call) {
    nb::handle initializer = call[0];
    nb::object fastapi_config = initializer.attr("fastapi_config");
    // The configuration object must have an app attribute; that application is what gets
    // instrumented.
    if (truthy(fastapi_config))
        module_global(call, "_init_fastapi")(fastapi_config.attr("app"));
    // use_langchain defaults to True, so LangChain is instrumented unless the configuration turns
    // it off.
    if (truthy(initializer.attr("use_langchain")))
        module_global(call, "_init_langchain")();
    return nb::none();
}

nb::object init_fastapi(Call &call) {
    // A new FastAPIInstrumentor instruments only the given application object.
    module_global(call, "FastAPIInstrumentor")().attr("instrument_app")(call[0]);
    return nb::none();
}

nb::object init_langchain(Call &call) {
    module_global(call, "LangchainInstrumentor")().attr("instrument")();
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_telemetry_opentelemetry_initializer, "vorn_core.telemetry.opentelemetry.initializer",
            "OpenTelemetry tracing set-up: OTLP export or the Sentry bridge, and instrumentation.") {
    import_into(m, "typing", {"Dict", "Optional"});
    import_into(m, "fastapi", {"FastAPI"});
    // Every tracing and Sentry name is imported inside the block given to needs_extra with
    // "telemetry"; typing and FastAPI are imported outside it.
    needs_extra("telemetry", [&] {
        import_into(m, "opentelemetry", {"trace"});
        import_into(m, "opentelemetry.exporter.otlp.proto.grpc.trace_exporter", {"OTLPSpanExporter"});
        import_into(m, "opentelemetry.instrumentation.fastapi", {"FastAPIInstrumentor"});
        import_into(m, "opentelemetry.instrumentation.langchain", {"LangchainInstrumentor"});
        import_into(m, "opentelemetry.propagate", {"set_global_textmap"});
        import_into(m, "opentelemetry.sdk.resources", {"Resource"});
        import_into(m, "opentelemetry.sdk.trace", {"TracerProvider"});
        import_into(m, "opentelemetry.sdk.trace.export", {"BatchSpanProcessor"});
        import_into(m, "sentry_sdk.integrations.opentelemetry", {"SentryPropagator", "SentrySpanProcessor"});
    });

    nb::object fastapi = m.attr("FastAPI");
    nb::object fastapi_config =
        ClassBuilder(m, "FastAPIConfig")
            .doc("The FastAPI application to instrument.")
            .def(keeping_init({arg("app", fastapi)}).returns(nb::none()))
            .build();

    nb::object attributes = optional(subscript(m.attr("Dict"), {py::str, py::str}));
    // The endpoint "" and port 0 defaults fail the check in init_otel_with_external_exporter, so
    // that path needs both set explicitly.
    nb::object config =
        ClassBuilder(m, "OpenTelemetryConfig")
            .doc("Settings of the tracing set-up; `provider` receives the tracer provider it builds.")
            .def(Function("__init__",
                          {arg("self"), arg_default("endpoint", nb::str(""), py::str),
                           arg_default("port", nb::int_(0), py::int_),
                           arg_default("attributes", nb::none(), attributes),
                           arg_default("fastapi_config", nb::none(), optional(fastapi_config)),
                           arg_default("use_langchain", nb::bool_(true), py::bool_)},
                          otel_config_init)
                     .returns(nb::none()))
            .build();

    Function("init_otel_with_external_exporter", {arg("initializer", config)}, init_otel_with_external_exporter)
        .doc("Install a tracer provider that exports spans in batches over OTLP/gRPC to endpoint:port, "
             "then instrument what the configuration asks for.\n"
             "\n"
             "Raises ValueError when the endpoint or the port is unset.")
        .returns(nb::none())
        .define(m);
    Function("init_otel_sentry", {arg("initializer", config)}, init_otel_sentry)
        .doc("Install a tracer provider whose spans go to Sentry, and Sentry's trace propagator, "
             "then instrument what the configuration asks for.")
        .returns(nb::none())
        .define(m);
    // The helpers are module functions reached through the globals, so replacing one in the module
    // changes what the set-up functions run.
    Function("_auto_initialize_services", {arg("initializer", config)}, auto_initialize_services)
        .returns(nb::none())
        .define(m);
    Function("_init_fastapi", {arg("app", fastapi)}, init_fastapi).returns(nb::none()).define(m);
    Function("_init_langchain", {}, init_langchain).returns(nb::none()).define(m);
}
