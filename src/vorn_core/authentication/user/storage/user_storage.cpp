// UserStorage: the facade through which the user services reach stored
// users. Each call goes to the repository operation of the same name with its
// arguments by position; the result comes back as it is.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;

nb::object storage_init(Call &call) {
    call[0].attr("repository") = call[1];
    return vorn::none();
}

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
    using vorn::arg, vorn::Function;
    vorn::import_into(m, "typing", {"Optional"});
    vorn::import_into(m, "uuid", {"UUID"});
    vorn::import_into(m, "vorn_core.authentication.user.storage.models", {"UserModel"});
    vorn::import_into(m, "vorn_core.authentication.user.storage.repository.base_repository", {"BaseRepository"});
    nb::object uuid = m.attr("UUID"), user_model = m.attr("UserModel");
    nb::object repository = m.attr("BaseRepository");
    auto doc_of = [&](const char *name) { return vorn::str(repository.attr(name).attr("__doc__")); };

    vorn::ClassBuilder(m, "UserStorage")
        .def(Function("__init__", {arg("self"), arg("repository", repository)}, storage_init).returns(nb::none()))
        .def(Function("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, get_user)
                 .doc(doc_of("get_user"))
                 .returns(vorn::optional(user_model)))
        .def(Function("get_user_by_identifier", {arg("self"), arg("client_id", uuid), arg("identifier", vorn::py::str)},
                      get_user_by_identifier)
                 .doc(doc_of("get_user_by_identifier"))
                 .returns(user_model))
        .def(Function("create_user", {arg("self"), arg("user", user_model)}, create_user)
                 .doc(doc_of("create_user"))
                 .returns(user_model))
        .build();
}
