// TokenStorage: the facade through which the token services reach stored
// token records. The three ids go to the repository positionally, in the
// order client id, user id, token id, whatever the caller's order.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object get_token(Call &call) {
    // The repository receives the ids positionally, so the storage's own parameter names decide
    // the mapping: a keyword call in any order still reaches the repository as client, user,
    // token.
    return call[0].attr("repository").attr("get_token")(call[1], call[2], call[3]);
}

nb::object create_token(Call &call) {
    // Whatever the repository returns is dropped, and the storage always answers None.
    call[0].attr("repository").attr("create_token")(call[1]);
    return nb::none();
}

nb::object revoke_token(Call &call) {
    // The ids are forwarded positionally, as in get_token, and the bool comes back unchanged.
    return call[0].attr("repository").attr("revoke_token")(call[1], call[2], call[3]);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_storage_token_storage,
            "vorn_core.authentication.token.storage.token_storage", "Token storage.") {
    import_into(m, "typing", {"Optional"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.token.storage.models", {"Token"});
    import_into(m, "vorn_core.authentication.token.storage.repository.base_repository",
                {"BaseTokenRepository"});
    nb::object uuid = m.attr("UUID"), token = m.attr("Token");
    nb::object repository = m.attr("BaseTokenRepository");
    std::vector<Param> ids{arg("self"), arg("client_id", uuid), arg("user_id", uuid), arg("token_id", uuid)};

    // Each method reads self.repository, so the constructor's repository argument must end up
    // under that name.
    ClassBuilder(m, "TokenStorage")
        .doc("Token storage.")
        .def(keeping_init({arg("repository", repository)})
                 .doc("Initialize the storage with the given repository.\n"
                      "\n"
                      "Args:\n"
                      "    repository (BaseTokenRepository): The token repository\n")
                 .returns(nb::none()))
        .def(Function("get_token", ids, get_token)
                 .doc_from(repository)
                 .returns(optional(token)))
        .def(Function("create_token", {arg("self"), arg("token", token)}, create_token)
                 .doc_from(repository)
                 .returns(nb::none()))
        .def(Function("revoke_token", ids, revoke_token)
                 .doc_from(repository)
                 .returns(py::bool_))
        .build();
}
