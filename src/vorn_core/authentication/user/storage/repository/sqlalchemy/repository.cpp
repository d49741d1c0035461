// SqlAlchemyUserRepository: stores users and finds them by id or identifier,
// always among one client's users.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

namespace {

using namespace sqlalchemy_storage;

// The first user of the client call[1] whose `column` equals call[2].
nb::object user_where(Call &call, const char *column) {
    return read_in_session(call[0], [&](nb::handle session) {
        nb::object db_user = module_global(call, "DBUser");
        // Both filters must hold, so a user with the right id or identifier under another client
        // is not found. first returns None when no row matches, and the table's uniqueness
        // constraint lets the identifier filter match at most one row.
        nb::object row = call_out(
            query(session, db_user, {eq(db_user.attr(column), call[2]), eq(db_user.attr("client_id"), call[1])})
                .attr("first"));
        // record_or_none gives None for no row and otherwise a UserModel built from the row.
        return record_or_none(module_global(call, "UserModel"), row);
    });
}

// call[1] is the client id and call[2] the user id, the order the method declares.
nb::object get_user(Call &call) { return user_where(call, "id"); }

// The same query on the identifier column.
nb::object get_user_by_identifier(Call &call) { return user_where(call, "identifier"); }

// A record without an id is stored with one the table class generates.
nb::object create_user(Call &call) {
    // These six names are copied from the record into DBUser; a field added to both the model and
    // the table must also be listed here to be stored.
    return create_record(call, "DBUser", "UserModel",
                         {"id", "identifier", "secret", "secret_preview", "is_active", "client_id"});
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_storage_repository_sqlalchemy_repository,
            "vorn_core.authentication.user.storage.repository.sqlalchemy.repository", nullptr) {
    import_into(m, "typing", {"Union"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "sqlalchemy", {"Engine"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserModel"});
    import_into(m, "vorn_core.authentication.user.storage.repository.base_repository", {"BaseRepository"});
    import_into(m, "vorn_core.authentication.user.storage.repository.sqlalchemy.models", {"DBUser"});
    require_globals(m, sqlalchemy_storage::repository_names);

    nb::object uuid = m.attr("UUID"), user_model = m.attr("UserModel");
    // The lookups are annotated as UserModel or None, and create_user as UserModel.
    nb::object found = or_none(user_model);
    ClassBuilder(m, "SqlAlchemyUserRepository", m.attr("BaseRepository"))
        .doc("SQLAlchemy user repository.")
        .def(repository_init(m))
        .def(Function("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, get_user)
                 .doc("Get user.")
                 .returns(found))
        .def(Function("get_user_by_identifier",
                      {arg("self"), arg("client_id", uuid), arg("identifier", py::str)},
                      get_user_by_identifier)
                 .doc("Get user by identifier.")
                 .returns(found))
        .def(Function("create_user", {arg("self"), arg("user", user_model)}, create_user)
                 .doc("Create user.")
                 .returns(user_model))
        .build();
}
