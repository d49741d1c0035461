// SqlAlchemyClientRepository: stores clients and finds active ones by id.
// The lookup lies on every guarded request; a database that fails it is
// logged and counts as no client.
#include "vorn_core/authentication/_sqlalchemy_storage.h"
#include "vorn_core/authentication/client/storage/repository/sqlalchemy/_autocommit_read.h"

#include <utility>

using namespace vorn;

namespace {

using namespace sqlalchemy_storage;

// create_client(self, client): a new active row with the client's id, name
// and secret; its creation time comes from the table class.
nb::object create_client(Call &call) {
    nb::dict fixed;
    fixed["is_active"] = true;
    return create_record(call, "DBClient", "ClientModel", {"id", "name", "secret"}, fixed);
}

// The module's globals that the lookup reads or keeps on every guarded
// request, their names made once.
GlobalName DBClient_{"DBClient"}, ClientModel_{"ClientModel"};
GlobalMemo statement_{"_active_client_by_id"};
autocommit_read::CompiledMemo compiled_{"_active_client_by_id_compiled"};

// `select(*t.columns).where(t.c.id == bindparam("client_id"), t.c.is_active)
// .limit(1)` with t = DBClient.__table__: the row of `query(DBClient).filter(
// ...).first()`, built once and kept in the module as `_active_client_by_id`
// beside the class it was built for. The lookup runs on every guarded
// request: a statement built anew each time spends a quarter of it on
// building and keying the expression, and selecting the table's columns
// rather than the mapped class skips loading an object into the session
// (another third), for the same record.
nb::object active_client_by_id(Call &call, nb::handle db_client) {
    if (GlobalMemo::Found kept = statement_.find(call.globals(), {db_client}))
        return nb::borrow(kept[0]);
    nb::object columns = db_client.attr("__table__").attr("columns");
    nb::object id_equals = eq(columns.attr("id"), module_global(call, "bindparam")("client_id"));
    nb::object statement = module_global(call, "select")(*columns)
                               .attr("where")(id_equals, columns.attr("is_active"))
                               .attr("limit")(1);
    statement_.keep(call.globals(), {db_client}, {statement});
    return statement;
}

// get_client_by_id(self, client_id): the active client with that id, or None.
// Any error of the query or the record (an unreachable database, a missing
// table, a row that does not validate) is logged and counts as no client;
// a connection the server had closed is first tried once more, fresh.
nb::object get_client_by_id(Call &call) {
    nb::handle client_id = call[1];
    bool first_try = true;
    return read_in_session(call[0], [&](nb::handle session) -> nb::object {
        bool may_retry = std::exchange(first_try, false);
        try {
            nb::object db_client = module_global(call, DBClient_);
            nb::dict values;
            values["client_id"] = client_id;
            nb::object statement = active_client_by_id(call, db_client);
            nb::object row = autocommit_read::first_row(session, statement, values, call.globals(), compiled_);
            return record_or_none(module_global(call, ClientModel_), row);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception) || (may_retry && connection_was_closed(error)))
                throw;
            log_error("An error occurred: " + str(error.value()));
            return nb::none();
        }
    });
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_storage_repository_sqlalchemy_repository,
            "vorn_core.authentication.client.storage.repository.sqlalchemy.repository", nullptr) {
    m.attr("logging") = import("logging");
    import_into(m, "typing", {"Union"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "sqlalchemy", {"Engine", "bindparam", "select"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic", "ClientModel"});
    import_into(m, "vorn_core.authentication.client.storage.repository.base_repository", {"BaseRepository"});
    import_into(m, "vorn_core.authentication.client.storage.repository.sqlalchemy.models", {"DBClient"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    require_globals(m, sqlalchemy_storage::repository_names);

    nb::object client_model = m.attr("ClientModel");
    ClassBuilder(m, "SqlAlchemyClientRepository", m.attr("BaseRepository"))
        .doc("SQLAlchemy client repository.")
        .def(repository_init(m))
        .def(Function("create_client", {arg("self"), arg("client", m.attr("ClientBasic"))}, create_client)
                 .doc("Create client.")
                 .returns(client_model))
        .def(Function("get_client_by_id", {arg("self"), arg("client_id", m.attr("UUID"))}, get_client_by_id)
                 .doc("Get client by id.")
                 .returns(or_none(client_model)))
        .build();
}
