// DbMigration: the base of every schema migration, and the recording of an
// applied migration in the version table.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// The version and description reach the statement as the bound parameters :version and
// :description, which match the keys of the dict that record_version fills; the string is wrapped
// in sqlalchemy's text at each call.
const char *const UPDATE_VERSION =
    "UPDATE vorn_auth_database_versions SET version = :version, description = :description ";

// Every row is overwritten: the table holds one.
nb::object record_version(Call &call) {
    nb::handle self = call[0], engine = call[1];
    nb::object version = self.attr("version");
    nb::object description = self.attr("description");
    // An empty description, the field's default, is replaced by a generated one: a migration with
    // version 3 records "Migration for 3".
    if (!truthy(description))
        description = nb::str(("Migration for " + str(version)).c_str());
    nb::dict params;
    params["version"] = version;
    params["description"] = description;
    nb::object statement = module_global(call, "text")(UPDATE_VERSION);
    // engine.begin() gives a connection inside a transaction that commits when the block ends
    // without error and rolls back if it raises, so the debug line is written before the commit.
    with(engine.attr("begin")(), [&](nb::handle connection) {
        call_out(connection.attr("execute"), statement, params);
        log_debug("Recorded migration v" + str(version) + " in database_versions table.");
    });
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_authentication_database_migration_base_migration,
            "vorn_core.authentication.database_migration.base_migration", nullptr) {
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "sqlalchemy", {"text"});
    m.attr("logging") = import("logging");

    // migrate is abstract, so a subclass must define it before it can be instantiated;
    // record_version is inherited unchanged and reads only self.version and self.description.
    ClassBuilder(m, "DbMigration", m.attr("ABC"))
        .doc("Base class for database migrations.")
        .field("version", py::int_)
        .field("description", py::str, nb::str(""))
        .def(Function("migrate", {arg("self"), arg("engine")}, nothing).doc("Apply the migration.").returns(nb::none()),
             As::Abstract)
        .def(Function("record_version", {arg("self"), arg("engine")}, record_version)
                 .doc("Record this migration's version and description in the version table.")
                 .returns(nb::none()))
        .build();
}
