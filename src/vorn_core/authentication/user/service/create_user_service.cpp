// CreateUserService: registers a user under the client an API key names and
// issues the user's secret key once; the store keeps only the argon2id hash
// of the key's secret part and a short preview of it.
#include "vorn_core/authentication/_client_service.h"

using namespace vorn;

namespace {

using namespace nb::literals;

// call[1] is the user storage and call[2] the client storage, the order in which __init__ declares
// them.
nb::object service_init(Call &call) {
    client_service::init_with_users(call, call[1], call[2]);
    nb::handle self = call[0];
    self.attr("user_helper") = module_global(call, "UserHelper")();
    self.attr("hash_service") = module_global(call, "AuthenticationDbSettings")().attr("password_hash_service");
    return nb::none();
}

nb::object create_user(Call &call) {
    nb::handle self = call[0], api_key = call[1], identifier = call[2];
    // A refused API key raises here, before any user is looked up or written.
    nb::object client = self.attr("get_client")(api_key);
    nb::object user_storage = self.attr("user_storage");
    // Uniqueness is per client: the same identifier is allowed under another client, as the users
    // table's uix_identifier_client constraint also allows.
    if (!user_storage.attr("get_user_by_identifier")(client.attr("id"), identifier).is_none())
        raise_instance(module_global(call, "UserAlreadyExistsException")("User already exists."));

    nb::object helper = self.attr("user_helper");
    // The raw secret; only its hash and its preview are written to storage.
    nb::object secret = helper.attr("generate_secret")();
    // "sk-user-" + "..." + the last characters of the raw secret.
    nb::object tail = secret[nb::slice(-self.attr("USER_SECRET_PREVIEW_LENGTH"), nb::none(), nb::none())];
    // With USER_SECRET_PREVIEW_LENGTH 8, the slice [-8:] takes the last eight characters, so a
    // secret ending in "abcdefgh" gives "sk-user-...abcdefgh"; a secret shorter than eight is
    // taken whole.
    nb::object preview = module_global(call, "UserHelper").attr("SECRET_PREFIX") + nb::str("...") + tail;

    // The id is made here with uuid4, so the repository's path for records without an id is not
    // taken.
    nb::object user = module_global(call, "UserModel")(
        "id"_a = module_global(call, "uuid4")(), "identifier"_a = identifier,
        "secret"_a = self.attr("hash_service").attr("hash")(secret), "secret_preview"_a = preview,
        "is_active"_a = true, "client_id"_a = client.attr("id"));
    // stored is the record as the repository returns it, with the hash in its secret field.
    nb::object stored = user_storage.attr("create_user")(user);

    // The key exists only here: built from the raw secret, handed back once.
    user.attr("secret") = secret;
    // user.secret is set to the raw secret only after create_user, so the hash, not the raw
    // secret, went to storage; the returned record's secret becomes the full key.
    stored.attr("secret") = helper.attr("build_api_key")(user);
    return stored;
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_service_create_user_service,
            "vorn_core.authentication.user.service.create_user_service", nullptr) {
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "vorn_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.authentication.user.helper.helper", {"UserHelper"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserModel"});
    import_into(m, "vorn_core.authentication.user.storage.user_storage", {"UserStorage"});
    import_into(m, "vorn_core.exception.base", {"UserAlreadyExistsException"});

    // create_user reads USER_SECRET_PREVIEW_LENGTH through self, so a subclass can set its own
    // preview length.
    ClassBuilder(m, "CreateUserService", m.attr("ClientAwareService"))
        .doc("Create User Service.")
        .attr("USER_SECRET_PREVIEW_LENGTH", nb::int_(8))
        .def(Function("__init__",
                      {arg("self"), arg("user_storage", m.attr("UserStorage")),
                       arg("client_storage", m.attr("ClientStorage"))},
                      service_init)
                 .returns(nb::none()))
        .def(Function("create_user", {arg("self"), arg("api_key", py::str), arg("identifier", py::str)}, create_user)
                 .doc("Register a user under the client of the API key.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The client API key.\n"
                      "    identifier (str): The user's identifier, unique under the client.\n"
                      "\n"
                      "Returns:\n"
                      "    UserModel: The stored user, its secret the user secret key, shown this once.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the API key is refused.\n"
                      "    UserAlreadyExistsException: When the client already has a user with the identifier.\n")
                 .returns(m.attr("UserModel")))
        .build();
}
