// TokenStorage: the facade through which the token services reach stored
// token records. The three ids go to the repository positionally, in the
// order client id, user id, token id, whatever the caller's order.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;

nb::object storage_init(Call &call) {
    call[0].attr("repository") = call[1];
    return vorn::none();
}

nb::object get_token(Call &call) {
    return call[0].attr("repository").attr("get_token")(call[1], call[2], call[3]);
}

nb::object create_token(Call &call) {
    call[0].attr("repository").attr("create_token")(call[1]);
    return vorn::none();
}

nb::object revoke_token(Call &call) {
    return call[0].attr("repository").attr("revoke_token")(call[1], call[2], call[3]);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_storage_token_storage,
            "vorn_core.authentication.token.storage.token_storage", "Token storage.") {
    using vorn::arg, vorn::Function;
    vorn::import_into(m, "typing", {"Optional"});
    vorn::import_into(m, "uuid", {"UUID"});
    vorn::import_into(m, "vorn_core.authentication.token.storage.models", {"Token"});
    vorn::import_into(m, "vorn_core.authentication.token.storage.repository.base_repository",
                      {"BaseTokenRepository"});
    nb::object uuid = m.attr("UUID"), token = m.attr("Token");
    nb::object repository = m.attr("BaseTokenRepository");
    // The forwarding operations read as the interface's own.
    auto doc_of = [&](const char *name) { return vorn::str(repository.attr(name).attr("__doc__")); };
    std::vector<vorn::Param> ids{arg("self"), arg("client_id", uuid), arg("user_id", uuid), arg("token_id", uuid)};

    vorn::ClassBuilder(m, "TokenStorage")
        .doc("Token storage.")
        .def(Function("__init__", {arg("self"), arg("repository", repository)}, storage_init)
                 .doc("Initialize the storage with the given repository.\n"
                      "\n"
                      "Args:\n"
                      "    repository (BaseTokenRepository): The token repository\n")
                 .returns(nb::none()))
        .def(Function("get_token", ids, get_token)
                 .doc(doc_of("get_token"))
                 .returns(vorn::optional(token)))
        .def(Function("create_token", {arg("self"), arg("token", token)}, create_token)
                 .doc(doc_of("create_token"))
                 .returns(nb::none()))
        .def(Function("revoke_token", ids, revoke_token)
                 .doc(doc_of("revoke_token"))
                 .returns(vorn::py::bool_))
        .build();
}
