// CreateClientService: registers a client and issues its API key, the one
// time the key is ever handed out.
#include "vorn_core/authentication/_client_service.h"

using namespace vorn;

namespace {

using nb::literals::operator""_a;

// The key is built from the stored record, so it carries what was stored.
nb::object create_client(Call &call) {
    nb::handle self = call[0];
    nb::object helper = self.attr("client_helper");
    // The id is a fresh uuid4 and the secret comes from the helper's generate_secret, so only the
    // name comes from the caller; ClientBasic, a pydantic model, validates all three.
    nb::object client = module_global(call, "ClientBasic")("id"_a = module_global(call, "uuid4")(),
                                                           "name"_a = call[1],
                                                           "secret"_a = helper.attr("generate_secret")());
    // The repository's result is a ClientModel, which adds is_active and created_at to the id,
    // name and secret that were passed in.
    nb::object stored = self.attr("client_storage").attr("create_client")(client);
    // Client has no secret field, so the secret leaves this method only inside api_key;
    // ClientModel subclasses ClientBasic, so the stored record is a valid argument to
    // build_api_key.
    return module_global(call, "Client")("id"_a = stored.attr("id"), "name"_a = stored.attr("name"),
                                         "api_key"_a = helper.attr("build_api_key")(stored),
                                         "is_active"_a = stored.attr("is_active"),
                                         "created_at"_a = stored.attr("created_at"));
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_service_create_client_service,
            "vorn_core.authentication.client.service.create_client_service", "Create Client Service.") {
    // uuid4, Client and ClientBasic are looked up in the module globals at call time, so these
    // imports must stay.
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "vorn_core.authentication.client.helper.helper", {"ClientHelper"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"Client", "ClientBasic"});
    require_globals(m, client_service::caller_names);

    ClassBuilder(m, "CreateClientService")
        .doc("Create Client Service.")
        .def(client_service::init_function(m, client_service::init))
        .def(Function("create_client", {arg("self"), arg("client_name", py::str)}, create_client)
                 .doc("Create a client and issue its API key.\n"
                      "\n"
                      "Args:\n"
                      "    client_name (str): The client's name.\n"
                      "\n"
                      "Returns:\n"
                      "    Client: The stored client with its API key, which is not kept anywhere.\n")
                 .returns(m.attr("Client")))
        .build();
}
