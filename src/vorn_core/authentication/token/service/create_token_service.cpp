// CreateTokenService: signs an access token for a user and records it, so
// that every later use can be matched against the record and revoked.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

using namespace nb::literals;

// The expiry is an aware UTC date-time; `exp` is its whole seconds since the
// epoch, the same instant whatever the host's local zone.
nb::object create_access_token(Call &call) {
    nb::handle data = call[1], expires_delta = call[2];
    // The claims are a copy, so adding exp leaves the caller's dict as it was.
    nb::object claims = data.attr("copy")();
    // Any falsy delta, None or timedelta(0), falls back to fifteen minutes.
    nb::object lifetime =
        truthy(expires_delta) ? nb::borrow(expires_delta) : module_global(call, "timedelta")("minutes"_a = 15);
    nb::object now = module_global(call, "datetime").attr("now")(module_global(call, "timezone").attr("utc"));
    nb::object expiry = now + lifetime;
    // utctimetuple drops the fractional second. An expiry 12.7 seconds past a minute yields exp at
    // second 12, while the returned expiry keeps the .7, so expires_at can run up to a second past
    // exp.
    claims["exp"] = module_global(call, "calendar").attr("timegm")(expiry.attr("utctimetuple")());

    // Settings are built anew at each call, not kept in the service.
    nb::object settings = module_global(call, "AuthenticationDbSettings")();
    nb::object token = module_global(call, "jwt").attr("encode")(claims, settings.attr("auth_secret_key"),
                                                                 "algorithm"_a = settings.attr("auth_algorithm"));
    return nb::make_tuple(token, expiry);
}

// Signs first, then stores the record: a token never leaves without one.
nb::object create_token(Call &call) {
    nb::handle self = call[0], user = call[1];
    nb::object settings = module_global(call, "AuthenticationDbSettings")();
    nb::object lifetime =
        module_global(call, "timedelta")("minutes"_a = settings.attr("auth_access_token_expire_minutes"));
    // One uuid4 is both the jti claim and the stored record's id, which is how verification and
    // revocation find the record later.
    nb::object token_id = module_global(call, "uuid4")();
    nb::object user_id = user.attr("id"), client_id = user.attr("client_id");

    nb::dict claims;
    // The ids go in as text because the claims are encoded as JSON; verification parses sub and
    // jti back with UUID.
    claims["sub"] = nb::str(user_id);
    claims["client_id"] = nb::str(client_id);
    claims["identifier"] = user.attr("identifier");
    claims["jti"] = nb::str(token_id);
    // The configured minutes replace the fifteen-minute fallback, except that a setting of zero
    // gives a falsy timedelta and so fifteen minutes. The step is called through self, so it goes
    // through the class attribute.
    nb::object issued = self.attr("_create_access_token")(claims, lifetime);

    nb::object record = module_global(call, "Token")("id"_a = token_id, "user_id"_a = user_id,
                                                     "client_id"_a = client_id, "is_revoked"_a = false);
    // If storing fails, the exception leaves before the signed token is returned, so no unrecorded
    // token reaches the caller.
    self.attr("token_storage").attr("create_token")(record);
    // expires_at is the aware expiry from the signing step, and is_revoked is false to match the
    // record just stored.
    return module_global(call, "TokenComplete")("id"_a = token_id, "token"_a = issued[0], "token_type"_a = "Bearer",
                                                "expires_at"_a = issued[1], "is_revoked"_a = false,
                                                "user_id"_a = user_id, "client_id"_a = client_id);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_service_create_token_service,
            "vorn_core.authentication.token.service.create_token_service", nullptr) {
    m.attr("calendar") = import("calendar");
    // datetime and timedelta are also read below for the annotations of _create_access_token.
    import_into(m, "datetime", {"datetime", "timedelta", "timezone"});
    import_into(m, "typing", {"Optional"});
    import_into(m, "uuid", {"uuid4"});
    needs_extra("jwt", [&] { import_into(m, "jose", {"jwt"}); });
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.authentication.token.storage.models", {"Token", "TokenComplete"});
    import_into(m, "vorn_core.authentication.token.storage.token_storage", {"TokenStorage"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"User"});
    nb::object datetime = m.attr("datetime"), timedelta = m.attr("timedelta");

    ClassBuilder(m, "CreateTokenService")
        .doc("Create Token Service.")
        .def(keeping_init({arg("token_storage", m.attr("TokenStorage"))})
                 .returns(nb::none()))
        .def(Function("create_token", {arg("self"), arg("user", m.attr("User"))}, create_token)
                 .doc("Issue an access token for the user and record it.\n"
                      "\n"
                      "Args:\n"
                      "    user (User): The user the token is issued to.\n"
                      "\n"
                      "Returns:\n"
                      "    TokenComplete: The signed token, its id, type and expiry.\n")
                 .returns(m.attr("TokenComplete")))
        .def(Function("_create_access_token",
                      {arg("self"), arg("data", py::dict), arg_default("expires_delta", nb::none(), or_none(timedelta))},
                      create_access_token)
                 .doc("Sign a copy of the claims with an expiry; answer the token and the expiry.")
                 .returns(subscript(py::tuple, {py::str, datetime})))
        .build();
}
