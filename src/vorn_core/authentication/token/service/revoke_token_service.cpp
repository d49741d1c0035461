// RevokeTokenService: marks the record of an access token revoked, which is
// how a user logs out; later verifications of the token are refused.
#include "vorn_core/authentication/token/service/token_check.h"

namespace {

using namespace vorn;

nb::object revoke_token(Call &call) {
    token_check::Checked checked = token_check::check(call, "Client not found.");
    return call[0].attr("token_storage").attr("revoke_token")(**token_check::record_keys(call, checked));
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_service_revoke_token_service,
            "vorn_core.authentication.token.service.revoke_token_service", nullptr) {
    token_check::import_names(m);

    ClassBuilder(m, "RevokeTokenService")
        .doc("Revoke Token Service.")
        .def(token_check::constructor(m))
        .def(Function("revoke_token", {arg("self"), arg("api_key", py::str), arg("access_token", py::str)},
                      revoke_token)
                 .doc("Revoke the access token under the client API key.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The client API key.\n"
                      "    access_token (str): The access token, as issued.\n"
                      "\n"
                      "Returns:\n"
                      "    bool: True when the token's record was found and is now revoked, False when none matches.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the API key is refused.\n"
                      "    JWTError: When the token is malformed, forged, expired or lacks its claims.\n")
                 .returns(py::bool_))
        .build();
}
