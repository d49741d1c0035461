// RevokeTokenService: marks the record of an access token revoked, which is
// how a user logs out; later verifications of the token are refused.
#include "vorn_core/authentication/token/service/_token_check.h"

using namespace vorn;

namespace {

nb::object revoke_token(Call &call) {
    // The whole client and claim check runs first, so a refused key, a missing client, a bad
    // signature or an empty sub or jti raises before the token storage is touched.
    token_check::Checked checked = token_check::check(call, "Client not found.");
    // The repository's answer is returned unchanged: False when no record matches the client, user
    // and token ids. Under the SQLAlchemy repository, a record that is already revoked still
    // answers True.
    return call[0].attr("token_storage").attr("revoke_token")(**token_check::record_keys(call, checked));
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_service_revoke_token_service,
            "vorn_core.authentication.token.service.revoke_token_service", nullptr) {
    import_into(m, "uuid", {"UUID"});
    needs_extra("jwt", [&] {
        import_into(m, "jose", {"jwt"});
        import_into(m, "jose.exceptions", {"ExpiredSignatureError", "JWTClaimsError", "JWTError"});
    });
    import_into(m, "vorn_core.authentication.client.helper.helper", {"ClientHelper"});
    import_into(m, "vorn_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.authentication.token.storage.token_storage", {"TokenStorage"});
    import_into(m, "vorn_core.exception", {"InvalidClientException", "UnauthorizedException"});
    // Confirms that the names the shared check reads at each call are present before the class is
    // built.
    require_globals(m, token_check::caller_names);

    ClassBuilder(m, "RevokeTokenService")
        .doc("Revoke Token Service.")
        .def(token_check::constructor(m))
        .def(token_check::operation(
            "revoke_token", revoke_token, "Revoke the access token under the client API key.",
            "bool: True when the token's record was found and is now revoked, False when none matches.",
            "    JWTError: When the token is malformed, forged, expired or lacks its claims.\n", py::bool_))
        .build();
}
