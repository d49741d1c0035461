// The token repository interface that TokenStorage holds. A record is
// addressed by client id, user id and token id, always in that order.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_token_storage_repository_base_repository,
            "vorn_core.authentication.token.storage.repository.base_repository", "Base token repository.") {
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "typing", {"Optional"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.token.storage.models", {"Token"});
    nb::object uuid = m.attr("UUID"), token = m.attr("Token");
    // Shared by the get and revoke docstrings. It lists the ids in the order that every
    // implementation receives them and that TokenStorage passes them.
    const std::string ids_args =
        "\n"
        "Args:\n"
        "    client_id (UUID): The client ID\n"
        "    user_id (UUID): The user ID\n"
        "    token_id (UUID): The token ID (jti)\n";
    // One parameter list serves both get_token and revoke_token, so their signatures cannot drift
    // apart.
    std::vector<Param> ids{arg("self"), arg("client_id", uuid), arg("user_id", uuid), arg("token_id", uuid)};

    // The methods have no bodies and are marked abstract on an ABC base, so a subclass must
    // implement all three before it can be instantiated.
    ClassBuilder(m, "BaseTokenRepository", m.attr("ABC"))
        .doc("Base repository interface.")
        .def(Function("get_token", ids, nothing)
                 .doc("Get token.\n" + ids_args +
                      "\n"
                      "Returns:\n"
                      "    Token: The token\n")
                 .returns(optional(token)),
             As::Abstract)
        .def(Function("create_token", {arg("self"), arg("token", token)}, nothing)
                 .doc("Create token.\n"
                      "\n"
                      "Args:\n"
                      "    token (Token): The token record to store\n")
                 .returns(nb::none()),
             As::Abstract)
        .def(Function("revoke_token", ids, nothing)
                 .doc("Revoke a token.\n" + ids_args +
                      "\n"
                      "Returns:\n"
                      "    bool: True if token was found and revoked, False otherwise\n")
                 .returns(py::bool_),
             As::Abstract)
        .build();
}
