// The client repository interface that ClientStorage holds.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_client_storage_repository_base_repository,
            "vorn_core.authentication.client.storage.repository.base_repository", "Base client repository.") {
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "typing", {"Optional"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic", "ClientModel"});
    // The same model object is the return type of create_client and, wrapped in optional, of
    // get_client_by_id; ClientStorage copies these docstrings through doc_from.
    nb::object client_model = m.attr("ClientModel");

    // Both methods are marked abstract on an ABC and abstractmethod is imported here, so a
    // repository can be instantiated only after a subclass implements create_client and
    // get_client_by_id; the bodies given here are `nothing`.
    ClassBuilder(m, "BaseRepository", m.attr("ABC"))
        .doc("Base repository interface.")
        .def(Function("create_client", {arg("self"), arg("client", m.attr("ClientBasic"))}, nothing)
                 .doc("Create client.\n"
                      "\n"
                      "Args:\n"
                      "    client (ClientBasic): The client to store.\n"
                      "\n"
                      "Returns:\n"
                      "    ClientModel: The stored client.\n")
                 .returns(client_model),
             As::Abstract)
        .def(Function("get_client_by_id", {arg("self"), arg("client_id", m.attr("UUID"))}, nothing)
                 .doc("Get client by id.\n"
                      "\n"
                      "Args:\n"
                      "    client_id (UUID): The client ID.\n"
                      "\n"
                      "Returns:\n"
                      "    Optional[ClientModel]: The stored client, or None when there is none.\n")
                 .returns(optional(client_model)),
             As::Abstract)
        .build();
}
