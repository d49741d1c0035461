// ClientStorage: the facade through which services reach stored clients.
// Calls go to the repository positionally and its results come back as they
// are; the facade adds no check, logging, caching or error handling.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object storage_init(Call &call) {
    call[0].attr("repository") = call[1];
    call[0].attr("client_helper") = module_global(call, "ClientHelper")();
    return nb::none();
}

nb::object create_client(Call &call) {
    return call[0].attr("repository").attr("create_client")(call[1]);
}

nb::object get_client_by_id(Call &call) {
    return call[0].attr("repository").attr("get_client_by_id")(call[1]);
}

// Only the id segment selects the client; the lookup goes through the
// facade's own get_client_by_id, so a subclass that overrides it is honoured.
nb::object get_client_by_api_key(Call &call) {
    nb::object client = call[0].attr("client_helper").attr("to_client")(call[1]);
    return call[0].attr("get_client_by_id")(client.attr("id"));
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_storage_client_storage,
            "vorn_core.authentication.client.storage.client_storage", "Base Client storage.") {
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.client.helper.helper", {"ClientHelper"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic", "ClientModel"});
    import_into(m, "vorn_core.authentication.client.storage.repository.base_repository", {"BaseRepository"});
    nb::object client_model = m.attr("ClientModel");
    nb::object maybe_client = optional(client_model);
    nb::object repository = m.attr("BaseRepository");

    ClassBuilder(m, "ClientStorage")
        .doc("Client storage.")
        .def(Function("__init__", {arg("self"), arg("repository", repository)}, storage_init)
                 .doc("Initialize the storage.\n"
                      "\n"
                      "Args:\n"
                      "    repository (BaseRepository): The client repository.\n")
                 .returns(nb::none()))
        .def(Function("create_client", {arg("self"), arg("client", m.attr("ClientBasic"))}, create_client)
                 .doc_from(repository)
                 .returns(client_model))
        .def(Function("get_client_by_id", {arg("self"), arg("client_id", m.attr("UUID"))}, get_client_by_id)
                 .doc_from(repository)
                 .returns(maybe_client))
        .def(Function("get_client_by_api_key", {arg("self"), arg("api_key", py::str)}, get_client_by_api_key)
                 .doc("Get client by API key.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The client API key.\n"
                      "\n"
                      "Returns:\n"
                      "    Optional[ClientModel]: The client whose id the key carries, or None.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the key cannot be read.\n")
                 .returns(maybe_client))
        .build();
}
