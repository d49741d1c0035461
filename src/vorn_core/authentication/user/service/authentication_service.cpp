// AuthenticateUserService: logs a user in with the user secret key and
// issues an access token. Every refusal reads the same, so a caller cannot
// tell a missing user from a wrong identifier, a wrong secret or an
// inactive user.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// Arguments arrive by position in the declared order. call[1] is the token storage, which is
// handed on to CreateTokenService, and call[2] is the GetUserService kept as user_service.
nb::object service_init(Call &call) {
    nb::handle self = call[0];
    self.attr("user_service") = call[2];
    self.attr("user_helper") = module_global(call, "UserHelper")();
    self.attr("create_token_service") = module_global(call, "CreateTokenService")(call[1]);
    // The hash service comes from AuthenticationDbSettings, the same source CreateUserService
    // hashes with, so a stored hash can be verified here.
    self.attr("hash_service") = module_global(call, "AuthenticationDbSettings")().attr("password_hash_service");
    return nb::none();
}

// The active flag is read only once the secret is verified, so the time a
// refusal takes tells nobody without the secret whether the user is active.
bool accepted(nb::handle self, nb::handle user, nb::handle identifier, nb::handle presented) {
    // An unknown id, or an id under another client, reaches here as None and is refused like any
    // other mismatch.
    if (user.is_none())
        return false;
    // The id in the key picked the user; the identifier argument must also equal the stored one.
    if (!user.attr("identifier").equal(identifier))
        return false;
    // verify takes the raw secret from the presented key first and the stored hash second.
    if (!truthy(self.attr("hash_service").attr("verify")(presented.attr("secret"), user.attr("secret"))))
        return false;
    return truthy(user.attr("is_active"));
}

nb::object authenticate_user(Call &call) {
    nb::handle self = call[0], api_key = call[1], identifier = call[2];
    // The secret argument carries the whole user secret key; an unreadable key raises
    // UnauthorizedException here, before any storage or client lookup.
    nb::object presented = self.attr("user_helper").attr("to_user")(call[3]);
    // The lookup goes through the API key's client, so a refused API key raises there, and a key
    // issued under another client finds no user.
    nb::object user = self.attr("user_service").attr("get_user")(api_key, presented.attr("id"));
    if (!accepted(self, user, identifier, presented))
        raise_instance(module_global(call, "UnauthorizedException")("Identifier or password is incorrect."));
    // The token is issued for the stored user, not for the record parsed from the key.
    return self.attr("create_token_service").attr("create_token")(user);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_service_authentication_service,
            "vorn_core.authentication.user.service.authentication_service", nullptr) {
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.authentication.token.service.create_token_service", {"CreateTokenService"});
    import_into(m, "vorn_core.authentication.token.storage.models", {"TokenComplete"});
    import_into(m, "vorn_core.authentication.token.storage.token_storage", {"TokenStorage"});
    import_into(m, "vorn_core.authentication.user.helper.helper", {"UserHelper"});
    import_into(m, "vorn_core.authentication.user.service.get_user_service", {"GetUserService"});
    import_into(m, "vorn_core.exception", {"UnauthorizedException"});

    ClassBuilder(m, "AuthenticateUserService")
        .doc("Authenticate User Service.")
        .def(Function("__init__",
                      {arg("self"), arg("token_storage", m.attr("TokenStorage")),
                       arg("user_service", m.attr("GetUserService"))},
                      service_init)
                 .returns(nb::none()))
        .def(Function("authenticate_user",
                      {arg("self"), arg("api_key", py::str), arg("identifier", py::str), arg("secret", py::str)},
                      authenticate_user)
                 .doc("Log the user in and issue an access token.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The client API key.\n"
                      "    identifier (str): The user's identifier.\n"
                      "    secret (str): The user secret key, as registration issued it.\n"
                      "\n"
                      "Returns:\n"
                      "    TokenComplete: The access token issued to the user.\n"
                      "\n"
                      "Raises:\n"
                      "    UnauthorizedException: When the key cannot be read, or the identifier or the secret is\n"
                      "        incorrect, or the user is not active.\n"
                      "    InvalidClientException: When the API key is refused.\n")
                 .returns(m.attr("TokenComplete")))
        .build();
}
