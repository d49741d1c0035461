// SqlAlchemyTokenRepository: records issued tokens, finds a record by client,
// user and token id, and marks it revoked.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

namespace {

using namespace sqlalchemy_storage;

// The first row whose client id, user id and id are the call's three ids.
nb::object token_row(Call &call, nb::handle session) {
    // A match needs all three ids, so the same token id under another client or user finds
    // nothing; first gives None when no row matches.
    nb::object db_token = module_global(call, "DBToken");
    return call_out(query(session, db_token,
                          {eq(db_token.attr("client_id"), call[1]), eq(db_token.attr("user_id"), call[2]),
                           eq(db_token.attr("id"), call[3])})
                        .attr("first"));
}

nb::object get_token(Call &call) {
    return read_in_session(call[0], [&](nb::handle session) {
        // The row is validated into a Token before the session closes; no row passes through as
        // None.
        return record_or_none(module_global(call, "Token"), token_row(call, session));
    });
}

// Every record starts unrevoked, whatever the argument says.
nb::object create_token(Call &call) {
    return in_session(call[0], [&](nb::handle session) {
        // Only the three ids are copied from the argument, and its is_revoked is ignored.
        nb::dict values = fields_of(call[1], {"id", "client_id", "user_id"});
        values["is_revoked"] = false;
        // insert commits and refreshes the row, which is then dropped, so the call answers None.
        insert(session, module_global(call, "DBToken"), values);
        return nb::none();
    });
}

nb::object revoke_token(Call &call) {
    return in_session(call[0], [&](nb::handle session) -> nb::object {
        nb::object row = token_row(call, session);
        if (row.is_none())
            return nb::bool_(false);
        // The row was loaded in this session, so setting the flag and committing writes the
        // update. A row that is already revoked is set again and still answers True.
        row.attr("is_revoked") = true;
        call_out(session.attr("commit"));
        return nb::bool_(true);
    });
}

}  // namespace

VORN_MODULE(vorn_core_authentication_token_storage_repository_sqlalchemy_repository,
            "vorn_core.authentication.token.storage.repository.sqlalchemy.repository", nullptr) {
    import_into(m, "typing", {"Union"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "sqlalchemy", {"Engine"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    import_into(m, "vorn_core.authentication.token.storage.models", {"Token"});
    import_into(m, "vorn_core.authentication.token.storage.repository.base_repository", {"BaseTokenRepository"});
    import_into(m, "vorn_core.authentication.token.storage.repository.sqlalchemy.models", {"DBToken"});
    // Confirms that the globals the shared repository steps read are present before the class is
    // built.
    require_globals(m, sqlalchemy_storage::repository_names);

    nb::object uuid = m.attr("UUID"), token = m.attr("Token");
    // The ids follow the base interface's order, which TokenStorage relies on when it forwards
    // them positionally.
    std::vector<Param> ids{arg("self"), arg("client_id", uuid), arg("user_id", uuid), arg("token_id", uuid)};
    ClassBuilder(m, "SqlAlchemyTokenRepository", m.attr("BaseTokenRepository"))
        .doc("SQLAlchemy token repository.")
        .def(repository_init(m))
        .def(Function("get_token", ids, get_token).doc("Get token.").returns(or_none(token)))
        .def(Function("create_token", {arg("self"), arg("token", token)}, create_token)
                 .doc("Create token.")
                 .returns(nb::none()))
        .def(Function("revoke_token", ids, revoke_token).doc("Revoke a token.").returns(py::bool_))
        .build();
}
