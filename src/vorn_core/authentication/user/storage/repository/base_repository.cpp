// The user repository interface that UserStorage holds. Look-ups take the
// client id first and find only that client's users.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_user_storage_repository_base_repository,
            "vorn_core.authentication.user.storage.repository.base_repository", nullptr) {
    // ABC and abstractmethod are imported for the abstract definitions below.
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserModel"});
    nb::object uuid = m.attr("UUID"), user_model = m.attr("UserModel");

    // Each method is abstract with an empty body, so a subclass must provide all three before it
    // can be instantiated; SqlAlchemyUserRepository provides them.
    ClassBuilder(m, "BaseRepository", m.attr("ABC"))
        .def(Function("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, nothing)
                 .doc("Get the user with the id among the users of the client, or None.")
                 .returns(user_model),
             As::Abstract)
        .def(Function("get_user_by_identifier", {arg("self"), arg("client_id", uuid), arg("identifier", py::str)},
                      nothing)
                 .doc("Get the user with the identifier among the users of the client, or None.")
                 .returns(user_model),
             As::Abstract)
        .def(Function("create_user", {arg("self"), arg("user", user_model)}, nothing)
                 .doc("Store a new user and return it as stored.")
                 .returns(user_model),
             As::Abstract)
        .build();
}
