// UserStorage: the facade through which the user services reach stored
// users. Each call goes to the repository operation of the same name with its
// arguments by position; the result comes back as it is.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object get_user(Call &call) {
    return call[0].attr("repository").attr("get_user")(call[1], call[2]);
}

nb::object get_user_by_identifier(Call &call) {
    return call[0].attr("repository").attr("get_user_by_identifier")(call[1], call[2]);
}

nb::object create_user(Call &call) {
    return call[0].attr("repository").attr("create_user")(call[1]);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_storage_user_storage, "vorn_core.authentication.user.storage.user_storage",
            nullptr) {
    import_into(m, "typing", {"Optional"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserModel"});
    import_into(m, "vorn_core.authentication.user.storage.repository.base_repository", {"BaseRepository"});
    nb::object uuid = m.attr("UUID"), user_model = m.attr("UserModel");
    nb::object repository = m.attr("BaseRepository");

    ClassBuilder(m, "UserStorage")
        .def(keeping_init({arg("repository", repository)}).returns(nb::none()))
        .def(Function("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, get_user)
                 .doc_from(repository)
                 .returns(optional(user_model)))
        .def(Function("get_user_by_identifier", {arg("self"), arg("client_id", uuid), arg("identifier", py::str)},
                      get_user_by_identifier)
                 .doc_from(repository)
                 .returns(user_model))
        .def(Function("create_user", {arg("self"), arg("user", user_model)}, create_user)
                 .doc_from(repository)
                 .returns(user_model))
        .build();
}
