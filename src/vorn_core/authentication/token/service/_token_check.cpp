// The token services' shared steps: see _token_check.h.
#include "vorn_core/authentication/token/service/_token_check.h"

#include <string>

namespace vorn::token_check {

using namespace nb::literals;

namespace {

// __init__(self, token_storage, client_storage)
nb::object service_init(Call &call) {
    // Sets every attribute that check reads at each call. The client storage is held directly, for
    // the second client lookup, and inside the VerifyClientService built over it, so both steps
    // see the same storage.
    nb::handle self = call[0];
    self.attr("token_storage") = call[1];
    self.attr("client_storage") = call[2];
    self.attr("verify_client_service") = module_global(call, "VerifyClientService")(call[2]);
    self.attr("client_helper") = module_global(call, "ClientHelper")();
    return nb::none();
}

}  // namespace

// The two storage annotations are read from the module passed in, so each calling module must have
// imported TokenStorage and ClientStorage before it builds its class.
Function constructor(nb::handle module) {
    return Function("__init__",
                    {arg("self"), arg("token_storage", module.attr("TokenStorage")),
                     arg("client_storage", module.attr("ClientStorage"))},
                    service_init)
        .returns(nb::none());
}

void invalid_claims(Call &call) {
    raise_instance(module_global(call, "JWTClaimsError")("Invalid token claims."));
}

Function operation(const char *name, Impl impl, const char *summary, const char *returns, const char *refusals,
                   nb::handle result) {
    // refusals is appended as given, so each of its entries must carry its own four-space indent
    // and trailing newline to line up under the API key's entry.
    std::string doc = std::string(summary) +
                      "\n\nArgs:\n"
                      "    api_key (str): The client API key.\n"
                      "    access_token (str): The access token, as issued.\n"
                      "\nReturns:\n    " +
                      returns +
                      "\n\nRaises:\n"
                      "    InvalidClientException: When the API key is refused.\n" +
                      refusals;
    return Function(name, {arg("self"), arg("api_key", py::str), arg("access_token", py::str)}, impl)
        .doc(doc)
        .returns(result);
}

Checked check(Call &call, const char *client_missing) {
    nb::handle self = call[0], api_key = call[1], access_token = call[2];
    // The API key is judged first. Only after it passes is it parsed to a client id and the client
    // fetched again, so a key whose client has since gone still fails here.
    self.attr("verify_client_service").attr("verify_api_key")(api_key);
    nb::object parsed = self.attr("client_helper").attr("to_client")(api_key);
    nb::object client = self.attr("client_storage").attr("get_client_by_id")(parsed.attr("id"));
    if (client.is_none())
        raise_instance(module_global(call, "InvalidClientException")(client_missing));

    nb::object settings = module_global(call, "AuthenticationDbSettings")();
    nb::list algorithms;
    // A one-entry algorithms list makes decode accept only the configured algorithm, whatever
    // algorithm the token's header names.
    algorithms.append(settings.attr("auth_algorithm"));
    nb::object claims = module_global(call, "jwt").attr("decode")(access_token, settings.attr("auth_secret_key"),
                                                                  "algorithms"_a = algorithms);
    nb::object user_id = claims.attr("get")("sub"), token_id = claims.attr("get")("jti");
    // A missing claim gives None and an empty string is falsy, so both end in JWTClaimsError.
    if (!truthy(user_id) || !truthy(token_id))
        invalid_claims(call);
    return Checked{client, claims, user_id, token_id};
}

nb::dict record_keys(Call &call, const Checked &checked) {
    nb::object uuid = module_global(call, "UUID");
    nb::dict keys;
    // The client id comes from the API key's stored client, not from the token's client_id claim,
    // so a token issued under another client selects no record. A sub or jti that is not UUID text
    // makes UUID raise ValueError here.
    keys["client_id"] = checked.client.attr("id");
    keys["user_id"] = uuid(checked.user_id);
    keys["token_id"] = uuid(checked.token_id);
    return keys;
}

}  // namespace vorn::token_check
