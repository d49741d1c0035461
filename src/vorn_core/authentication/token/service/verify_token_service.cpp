// VerifyTokenService: answers the user id of a well-signed, unexpired,
// recorded and unrevoked access token issued under the API key's client.
#include "vorn_core/authentication/token/service/_token_check.h"

using namespace vorn;

namespace {

nb::object verify_token_and_get_user_id(Call &call) {
    // This is the same check as revocation, with the missing-client text lacking its final period.
    token_check::Checked checked = token_check::check(call, "Client not found");

    // An expiry equal to the current second still passes.
    nb::object expiry = checked.claims.attr("get")("exp");
    // exp is required here: a token signed without one passes the shared check but is refused at
    // this point with JWTClaimsError.
    if (!truthy(expiry))
        token_check::invalid_claims(call);
    nb::object now = module_global(call, "datetime").attr("now")(module_global(call, "timezone").attr("utc"));
    // now is cut to whole seconds the same way as exp at signing, so both sides are integer
    // seconds. With exp 1000, now 1000 passes and now 1001 raises ExpiredSignatureError.
    nb::object now_seconds = module_global(call, "calendar").attr("timegm")(now.attr("utctimetuple")());
    if (expiry < now_seconds)
        raise_instance(module_global(call, "ExpiredSignatureError")());

    // The lookup uses the API key's client id, so a token valid under another client finds no
    // record and raises UnauthorizedException.
    nb::object record = call[0].attr("token_storage").attr("get_token")(**token_check::record_keys(call, checked));
    if (record.is_none())
        raise_instance(module_global(call, "UnauthorizedException")("Token not found."));
    // Revocation is judged only after the record is found, so an unknown token and a revoked one
    // raise different exceptions.
    if (truthy(record.attr("is_revoked")))
        raise_instance(module_global(call, "JWTError")("Token has been revoked."));
    // The user id answered is the stored record's, not the sub claim, though the lookup matched
    // the two.
    return record.attr("user_id");
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_service_verify_token_service,
            "vorn_core.authentication.token.service.verify_token_service", nullptr) {
    m.attr("calendar") = import("calendar");
    import_into(m, "datetime", {"datetime", "timezone"});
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
    require_globals(m, token_check::caller_names);

    ClassBuilder(m, "VerifyTokenService")
        .doc("Verify Token Service.")
        .def(token_check::constructor(m))
        .def(token_check::operation(
            "verify_token_and_get_user_id", verify_token_and_get_user_id,
            "Verify the access token under the client API key and answer its user's id.",
            "UUID: The id of the user the token was issued to.",
            "    JWTError: When the token is malformed, forged, expired, revoked or lacks its claims.\n"
            "    UnauthorizedException: When no record of the token exists under the client.\n",
            m.attr("UUID")))
        .build();
}
