// ApiKeyAuthenticationSchema: the "X-Api-Key" check of guarded routes. A key
// listed in VORN_WHITELISTED_KEYS passes as it is; any other must be the API
// key of an active stored client.
#include "vorn_core/authentication/security/_constant_time.h"

using namespace vorn;

namespace {

// VORN_WHITELISTED_KEYS, read at every access: the comma-separated items,
// stripped, without the empty ones, in their order.
nb::object whitelisted_keys(Call &call) {
    nb::object value = module_global(call, "os").attr("environ").attr("get")("VORN_WHITELISTED_KEYS", "");
    nb::list keys;
    for (nb::handle item : value.attr("split")(",")) {
        nb::object key = item.attr("strip")();
        if (truthy(key))
            keys.append(key);
    }
    return keys;
}

bool whitelisted(nb::handle self, nb::handle key) {
    return constant_time::any_equal(key, self.attr("whitelisted_keys"));
}

// Whatever the header holds, the store's settings and a verification service
// over the client store come first (unless only the whitelist counts): their
// errors are the caller's to see even without a key.
nb::object is_authenticated(Call &call) {
    nb::handle self = call[0], headers = call[1];
    if (truthy(call[2])) {
        nb::object key = headers.attr("get_header")(self.attr("HEADER_KEY"));
        return nb::bool_(!key.is_none() && whitelisted(self, key));
    }
    nb::object settings = module_global(call, "AuthenticationDbSettings")();
    nb::object repository = module_global(call, "SqlAlchemyClientRepository")(settings.attr("database_authentication_url"));
    nb::object storage = module_global(call, "ClientStorage")(repository);
    nb::object service = module_global(call, "VerifyClientService")(storage);
    nb::object key = headers.attr("get_header")(self.attr("HEADER_KEY"));
    if (key.is_none())
        return nb::bool_(false);
    if (whitelisted(self, key))
        return nb::bool_(true);
    return service.attr("is_api_key_valid")(key);
}

// A refusal is a 401: also for a value that is not a client API key at all,
// which the key check reports as an invalid client (the codec's error stays
// the refusal's cause).
nb::object verify_authenticated(Call &call) {
    nb::object refusal = module_global(call, "UnauthorizedException");
    bool passed;
    try {
        passed = truthy(call[0].attr("is_authenticated")(call[1], call[2]));
    } catch (nb::python_error &error) {
        if (!error.matches(module_global(call, "InvalidClientException")))
            throw;
        raise_instance(refusal("Invalid API key."), error.value());
    }
    if (!passed)
        raise_instance(refusal("Invalid API key."));
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_http_auth_api_key, "vorn_core.http.auth.api_key", "API Key Authentication Schema.") {
    m.attr("os") = import("os");
    import_into(m, "vorn_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.client.storage.repository.sqlalchemy.repository",
                {"SqlAlchemyClientRepository"});
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.exception", {"InvalidClientException", "UnauthorizedException"});
    import_into(m, "vorn_core.http.auth.schema", {"AuthenticationSchema"});
    import_into(m, "vorn_core.http.header", {"HttpHeaders"});

    // The operations read as the interface's own.
    nb::object schema = m.attr("AuthenticationSchema");
    std::vector<Param> params{arg("self"), arg("headers", m.attr("HttpHeaders")),
                              arg_default("only_whitelisted", nb::bool_(false), py::bool_)};
    ClassBuilder(m, "ApiKeyAuthenticationSchema", schema)
        .doc("API Key Authentication Schema.")
        .attr("HEADER_KEY", nb::str("X-Api-Key"))
        .def(Function("whitelisted_keys", {arg("self")}, whitelisted_keys)
                 .doc("The keys accepted without a look into the client store (VORN_WHITELISTED_KEYS).")
                 .returns(subscript(py::list, {py::str})),
             As::Property)
        .def(Function("is_authenticated", params, is_authenticated).doc_from(schema).returns(py::bool_))
        .def(Function("verify_authenticated", params, verify_authenticated)
                 .doc_from(schema)
                 .returns(nb::none()))
        .build();
}
