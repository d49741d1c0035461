// The Sentry client, started alone or bridged with OpenTelemetry (spans then
// come from OpenTelemetry and reach Sentry through its span processor).
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// The six settings that are always passed to sentry_sdk.init, in this order.
const char *const standard_params[] = {"dsn", "environment", "release", "traces_sampler", "send_default_pii",
                                       "profiles_sample_rate"};

nb::object sentry_config_init(Call &call) {
    nb::handle self = call[0];
    const char *const fields[] = {"dsn", "environment", "release", "profiles_sample_rate", "send_default_pii",
                                  "traces_sampler", "open_telemetry_config"};
    for (size_t i = 0; i < 7; ++i)
        self.attr(fields[i]) = call[i + 1];
    self.attr("additional_options") = nb::dict(nb::borrow<nb::dict>(call[8]));
    return nb::none();
}

// A text parameter as shown in the printed settings: the credentials before
// "@" in the authority of a URL are replaced by "***", everything else stays
// as given. The DSN always counts as a URL (its key is such a credential);
// other texts only when they hold "://", so that a release such as
// "orders@1.2.3" is shown as it is.
nb::object shown_param(nb::handle value, bool is_dsn) {
    if (!nb::isinstance(value, py::str))
        return nb::borrow(value);
    Py_ssize_t length = (Py_ssize_t) nb::len(value);
    Py_ssize_t scheme = nb::cast<Py_ssize_t>(value.attr("find")("://"));
    if (scheme < 0 && !is_dsn)
        return nb::borrow(value);
    Py_ssize_t start = scheme < 0 ? 0 : scheme + 3, end = length;
    for (const char *stop : {"/", "?", "#"}) {
        Py_ssize_t at = nb::cast<Py_ssize_t>(value.attr("find")(stop, start));
        if (at >= 0 && at < end)
            end = at;
    }
    Py_ssize_t at = nb::cast<Py_ssize_t>(value.attr("rfind")("@", start, end));
    if (at < 0)
        return nb::borrow(value);
    return value[nb::slice(Py_ssize_t(0), start)] + nb::str("***") + value[nb::slice(at, length)];
}

nb::object init_sentry(Call &call) {
    nb::object config = nb::borrow(call[0]);
    if (!truthy(config))
        config = module_global(call, "SentryConfig")();

    nb::dict params;
    for (const char *name : standard_params)
        params[name] = config.attr(name);
    nb::object otel_config = config.attr("open_telemetry_config");
    if (truthy(otel_config)) {
        params["instrumenter"] = "otel";
        // The bridge is complete before the client starts.
        module_global(call, "init_otel_sentry")(otel_config);
    }
    params.attr("update")(config.attr("additional_options"));

    nb::dict shown;
    for_each_item(params, [&](nb::handle key, nb::handle value) {
        shown[key] = shown_param(value, key.equal(nb::str("dsn")));
    });
    print("Initializing Sentry with params: " + str(nb::repr(shown)));

    call_with(module_global(call, "sentry_sdk").attr("init"), nb::tuple(), params);
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_telemetry_sentry_initializer, "vorn_core.telemetry.sentry.initializer",
            "Sentry set-up, alone or bridged with OpenTelemetry.") {
    import_into(m, "typing", {"Optional"});
    m.attr("sentry_sdk") = needs_extra("telemetry", [] { return import("sentry_sdk"); });
    import_into(m, "vorn_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_sentry"});

    nb::object optional_str = optional(py::str);
    nb::object config =
        ClassBuilder(m, "SentryConfig")
            .doc("Settings of the Sentry client; further keyword arguments are passed to Sentry as they are.")
            .def(Function("__init__",
                          {arg("self"), arg_default("dsn", nb::none(), optional_str),
                           arg_default("environment", nb::none(), optional_str),
                           arg_default("release", nb::none(), optional_str),
                           arg_default("profiles_sample_rate", nb::none(), optional(py::float_)),
                           arg_default("send_default_pii", nb::none(), optional(py::bool_)),
                           arg_default("traces_sampler", nb::none()),
                           arg_default("open_telemetry_config", nb::none(), optional(m.attr("OpenTelemetryConfig"))),
                           varkw("kwargs")},
                          sentry_config_init)
                     .returns(nb::none()))
            .build();

    Function("init_sentry", {arg_default("config", nb::none(), optional(config))}, init_sentry)
        .doc("Start the Sentry client with the configuration's settings, after the OpenTelemetry bridge "
             "when the configuration carries an OpenTelemetryConfig.\n"
             "\n"
             "The settings are printed to standard output first, with the credentials of the DSN "
             "and of other URLs hidden.")
        .returns(nb::none())
        .define(m);
}
