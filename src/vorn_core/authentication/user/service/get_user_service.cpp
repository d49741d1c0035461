// GetUserService: reads the users of the client an API key names, by id or
// by identifier, and a user together with its third-party integrations.
#include "vorn_core/authentication/_client_service.h"

using namespace vorn;

namespace {

using namespace nb::literals;

// Positions follow __init__: call[1] is the user storage, call[2] the client storage and call[3]
// the integration storage, kept as plugin_storage.
nb::object service_init(Call &call) {
    client_service::init_with_users(call, call[1], call[2]);
    nb::handle self = call[0];
    self.attr("plugin_storage") = call[3];
    return nb::none();
}

// user_storage.<operation>(client.id, call[2]) for the API key's client.
nb::object read_user(Call &call, const char *operation) {
    // call[1] is the API key and call[2] the id or identifier. The client is resolved first, so a
    // refused key raises before storage is read, and a missing user comes back as None.
    nb::handle self = call[0];
    nb::object client = self.attr("get_client")(call[1]);
    return self.attr("user_storage").attr(operation)(client.attr("id"), call[2]);
}

nb::object get_user(Call &call) {
    return read_user(call, "get_user");
}

nb::object get_user_by_identifier(Call &call) {
    return read_user(call, "get_user_by_identifier");
}

// The integrations are held as their basic records, so the user serialises
// without any credential.
nb::object get_user_complete(Call &call) {
    // Unlike get_user, a missing user is an error here, not None.
    nb::handle self = call[0], user_id = call[2];
    nb::object client = self.attr("get_client")(call[1]);
    nb::object client_id = client.attr("id");
    // The user is looked up under the resolved client, so an id that belongs to another client's
    // user is treated as missing.
    nb::object user = self.attr("user_storage").attr("get_user")(client_id, user_id);
    if (user.is_none())
        raise_instance(module_global(call, "UnauthorizedException")("User not found."));

    // model_validate turns each stored integration into ThirdPartyIntegrationAuthBasic, the type
    // that UserComplete's integrations list declares.
    nb::object basic = module_global(call, "ThirdPartyIntegrationAuthBasic");
    nb::list integrations;
    // Integrations are read by client id and user id; a user without any gets an empty list.
    for (nb::handle integration : self.attr("plugin_storage").attr("get_integrations")(client_id, user_id))
        integrations.append(basic.attr("model_validate")(integration));
    // Built field by field from the stored user, leaving out the secret hash, which UserComplete
    // has no field for.
    return module_global(call, "UserComplete")("id"_a = user.attr("id"), "client_id"_a = client_id,
                                               "secret_preview"_a = user.attr("secret_preview"),
                                               "identifier"_a = user.attr("identifier"),
                                               "is_active"_a = user.attr("is_active"), "integrations"_a = integrations);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_service_get_user_service,
            "vorn_core.authentication.user.service.get_user_service", nullptr) {
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.plugin.storage.models", {"ThirdPartyIntegrationAuthBasic"});
    import_into(m, "vorn_core.authentication.plugin.storage.storage", {"ThirdPartyIntegrationStorage"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserComplete", "UserModel"});
    import_into(m, "vorn_core.authentication.user.storage.user_storage", {"UserStorage"});
    import_into(m, "vorn_core.exception", {"UnauthorizedException"});
    nb::object uuid = m.attr("UUID"), user_model = m.attr("UserModel");
    // Builds a lookup method that takes self, the API key and one argument with the given name and
    // type; the references it captures are used only while the module body runs.
    auto read = [&](const char *name, const char *by, nb::handle type, Impl impl, const char *doc,
                    nb::handle result) {
        return Function(name, {arg("self"), arg("api_key", py::str), arg(by, type)}, impl).doc(doc).returns(result);
    };

    // GetUserService extends ClientAwareService, whose get_client all three lookups call with the
    // API key.
    ClassBuilder(m, "GetUserService", m.attr("ClientAwareService"))
        .doc("Get User Service.")
        .def(Function("__init__",
                      {arg("self"), arg("user_storage", m.attr("UserStorage")),
                       arg("client_storage", m.attr("ClientStorage")),
                       arg("plugin_storage", m.attr("ThirdPartyIntegrationStorage"))},
                      service_init)
                 .returns(nb::none()))
        .def(read("get_user", "user_id", uuid, get_user,
                  "Get the user with the id under the client of the API key, or None.", user_model))
        .def(read("get_user_by_identifier", "identifier", py::str, get_user_by_identifier,
                  "Get the user with the identifier under the client of the API key, or None.", user_model))
        .def(read("get_user_complete", "user_id", uuid, get_user_complete,
                  "Get the user with the id under the client of the API key, with its integrations.\n"
                  "\n"
                  "Raises:\n"
                  "    InvalidClientException: When the API key is refused.\n"
                  "    UnauthorizedException: When the client has no user with the id.\n",
                  m.attr("UserComplete")))
        .build();
}
