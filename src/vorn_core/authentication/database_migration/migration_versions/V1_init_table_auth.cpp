// Schema version 1: the four tables of the credential store, each created
// when missing, in one transaction.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;
using nb::literals::operator""_a;

const char *const TABLES[] = {"clients", "users", "tokens", "third_party_integration_auths"};

// The columns of one table, as the migration creates it: every id is the
// primary key with a plain index of its own; a unique column is a unique index.
nb::list columns_of(Call &call, const std::string &table) {
    nb::object sa = vorn::module_global(call, "sqlalchemy");
    nb::object Column = sa.attr("Column"), ForeignKey = sa.attr("ForeignKey");
    nb::object UUID = sa.attr("UUID"), String = sa.attr("String"), Boolean = sa.attr("Boolean");
    auto key = [&](const char *name, const char *target) { return Column(name, UUID, ForeignKey(target)); };
    nb::list columns;
    auto add = [&](nb::object column) { columns.append(column); };
    if (table == "third_party_integration_auths")
        add(Column("id", UUID("as_uuid"_a = true), "primary_key"_a = true, "index"_a = true));
    else
        add(Column("id", UUID, "primary_key"_a = true, "index"_a = true));
    if (table == "clients") {
        add(Column("name", String, "unique"_a = true, "index"_a = true));
        add(Column("secret", String, "unique"_a = true, "index"_a = true));
        add(Column("is_active", Boolean));
        add(Column("created_at", sa.attr("DateTime")));
    } else if (table == "users") {
        add(Column("identifier", String, "unique"_a = true, "index"_a = true));
        add(Column("secret", String));
        add(Column("secret_preview", String));
        add(Column("is_active", Boolean));
        add(key("client_id", "clients.id"));
    } else if (table == "tokens") {
        add(key("user_id", "users.id"));
        add(key("client_id", "clients.id"));
        add(Column("is_revoked", Boolean));
    } else {
        add(key("user_id", "users.id"));
        add(key("client_id", "clients.id"));
        for (const char *name : {"connector", "user_identifier", "auth_string"})
            add(Column(name, String, "nullable"_a = false));
        add(Column("auth_scopes", sa.attr("ARRAY")(String), "nullable"_a = false));
    }
    return columns;
}

nb::object migrate(Call &call) {
    nb::handle engine = call[1];
    vorn::log_debug("doing database migration");
    vorn::with(engine.attr("begin")(), [&](nb::handle connection) {
        nb::object context = vorn::module_global(call, "MigrationContext").attr("configure")(connection);
        nb::object operations = vorn::module_global(call, "Operations")(context);
        // Inspected through the engine: only committed tables count as present.
        nb::object inspector = vorn::module_global(call, "sqlalchemy").attr("inspect")(engine);
        for (const char *table : TABLES) {
            if (vorn::truthy(inspector.attr("has_table")(table))) {
                vorn::log_debug(std::string("Table '") + table + "' already exists");
                continue;
            }
            operations.attr("create_table")(table, *columns_of(call, table));
            vorn::log_debug(std::string("Created ") + table + " table");
        }
    });
    return vorn::none();
}

}  // namespace

VORN_DELEGATE(vorn_core_authentication_database_migration_migration_versions_V1_init_table_auth,
              "vorn_core.authentication.database_migration.migration_versions.V1_init_table_auth") {
    using namespace vorn;
    import_into(m, "vorn_core.authentication.database_migration.base_migration", {"DbMigration"});
    import_into(m, "alembic.migration", {"MigrationContext"});
    import_into(m, "alembic.operations", {"Operations"});
    m.attr("sqlalchemy") = import("sqlalchemy");
    m.attr("logging") = import("logging");

    ClassBuilder(m, "V1initTableAuth", m.attr("DbMigration"))
        .doc("Init auth database v1.")
        .field("version", py::int_, nb::int_(1))
        .field("description", py::str, nb::str("Create initial tables for authentication"))
        .def(Function("migrate", {arg("self"), arg("engine")}, migrate)
                 .doc("Create the tables of the credential store that do not exist yet.")
                 .returns(none()))
        .build();
}
