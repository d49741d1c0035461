// Schema version 1: the four tables of the credential store, each created
// when missing, in one transaction.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

using nb::literals::operator""_a;

// Creation follows this order: users refers to clients, and tokens and
// third_party_integration_auths refer to both, so each referenced table comes before the tables
// that point at it.
const char *const TABLES[] = {"clients", "users", "tokens", "third_party_integration_auths"};

// UuidAsUuid differs from Uuid only in calling UUID(as_uuid=True); only the id of
// third_party_integration_auths uses it.
enum class Type { Uuid, UuidAsUuid, String, Boolean, DateTime, StringArray };
// Primary: the primary key, with a plain index of its own. Unique: a unique
// index (there is no unique constraint). Null and NotNull: no index.
enum class Key { Primary, Unique, Null, NotNull };

// One column of one table; columns_of keeps the rows of a single table in array order, so a row's
// place in COLUMNS is the column's place in the created table.
struct ColumnRow {
    const char *table;
    const char *name;
    Type type;
    Key key;
    const char *references;   // foreign key target, or nullptr
};

// The schema of version 1, table by table in creation order, columns in order.
const ColumnRow COLUMNS[] = {
    {"clients", "id", Type::Uuid, Key::Primary, nullptr},
    {"clients", "name", Type::String, Key::Unique, nullptr},
    {"clients", "secret", Type::String, Key::Unique, nullptr},
    {"clients", "is_active", Type::Boolean, Key::Null, nullptr},
    {"clients", "created_at", Type::DateTime, Key::Null, nullptr},

    {"users", "id", Type::Uuid, Key::Primary, nullptr},
    {"users", "identifier", Type::String, Key::Unique, nullptr},   // unique across all clients
    {"users", "secret", Type::String, Key::Null, nullptr},
    {"users", "secret_preview", Type::String, Key::Null, nullptr},
    {"users", "is_active", Type::Boolean, Key::Null, nullptr},
    {"users", "client_id", Type::Uuid, Key::Null, "clients.id"},

    {"tokens", "id", Type::Uuid, Key::Primary, nullptr},
    {"tokens", "user_id", Type::Uuid, Key::Null, "users.id"},
    {"tokens", "client_id", Type::Uuid, Key::Null, "clients.id"},
    {"tokens", "is_revoked", Type::Boolean, Key::Null, nullptr},

    {"third_party_integration_auths", "id", Type::UuidAsUuid, Key::Primary, nullptr},
    {"third_party_integration_auths", "user_id", Type::Uuid, Key::Null, "users.id"},
    {"third_party_integration_auths", "client_id", Type::Uuid, Key::Null, "clients.id"},
    {"third_party_integration_auths", "connector", Type::String, Key::NotNull, nullptr},
    {"third_party_integration_auths", "user_identifier", Type::String, Key::NotNull, nullptr},
    {"third_party_integration_auths", "auth_string", Type::String, Key::NotNull, nullptr},
    {"third_party_integration_auths", "auth_scopes", Type::StringArray, Key::NotNull, nullptr},
};

// Maps a Type to what Column receives as its type: the bare sqlalchemy classes for most kinds,
// UUID(as_uuid=True) for UuidAsUuid and ARRAY(String) for StringArray.
nb::object column_type(nb::handle sa, Type type) {
    switch (type) {
    case Type::Uuid: return sa.attr("UUID");
    case Type::UuidAsUuid: return sa.attr("UUID")("as_uuid"_a = true);
    case Type::String: return sa.attr("String");
    case Type::Boolean: return sa.attr("Boolean");
    case Type::DateTime: return sa.attr("DateTime");
    case Type::StringArray: return sa.attr("ARRAY")(sa.attr("String"));
    }
    return nb::none();
}

nb::list columns_of(nb::handle sa, const char *table) {
    nb::list columns;
    for (const ColumnRow &row : COLUMNS) {
        // Compared as text, because equal table names need not share a pointer.
        if (std::string(row.table) != table)
            continue;
        nb::list args;
        args.append(nb::str(row.name));
        args.append(column_type(sa, row.type));
        // The ForeignKey follows the type among the positional arguments, where Column accepts it.
        if (row.references)
            args.append(sa.attr("ForeignKey")(row.references));
        nb::dict kwargs;
        // The chained assignment stores the same True under both keys; Key::Null adds no keyword,
        // so kwargs stays empty.
        if (row.key == Key::Primary)
            kwargs["primary_key"] = kwargs["index"] = nb::bool_(true);
        else if (row.key == Key::Unique)
            kwargs["unique"] = kwargs["index"] = nb::bool_(true);
        else if (row.key == Key::NotNull)
            kwargs["nullable"] = nb::bool_(false);
        // For example, users.client_id becomes Column("client_id", UUID,
        // ForeignKey("clients.id")), and clients.name becomes Column("name", String, unique=True,
        // index=True).
        columns.append(sa.attr("Column")(*args, **kwargs));
    }
    return columns;
}

// call[0] is the migration instance and goes unused; call[1] is the engine passed by the runner.
nb::object migrate(Call &call) {
    nb::handle engine = call[1];
    log_debug("doing database migration");
    // Every create_table runs on this one connection, so the tables created in a run are committed
    // together when the block ends, and an error in any of them rolls all of them back.
    with(engine.attr("begin")(), [&](nb::handle connection) {
        // Alembic's Operations is bound to a MigrationContext configured on this connection, so
        // create_table issues its CREATE TABLE inside the transaction.
        nb::object context = call_out(module_global(call, "MigrationContext").attr("configure"), connection);
        nb::object operations = module_global(call, "Operations")(context);
        // Inspected through the engine (which connects): only committed tables count as present.
        nb::object sa = module_global(call, "sqlalchemy");
        nb::object inspector = call_out(sa.attr("inspect"), engine);
        for (const char *table : TABLES) {
            // A table that is already present is skipped whole, and its columns are not compared
            // with COLUMNS; running the migration on a complete schema only logs.
            if (truthy(call_out(inspector.attr("has_table"), nb::str(table)))) {
                log_debug(std::string("Table '") + table + "' already exists");
                continue;
            }
            nb::list args = columns_of(sa, table);
            // create_table takes the table name first and then the Column objects, so the name is
            // put at position 0 before the list becomes the positional tuple.
            args.insert(0, nb::str(table));
            call_out_with(operations.attr("create_table"), nb::tuple(args));
            log_debug(std::string("Created ") + table + " table");
        }
    });
    return nb::none();
}

}  // namespace

VORN_DELEGATE(vorn_core_authentication_database_migration_migration_versions_V1_init_table_auth,
              "vorn_core.authentication.database_migration.migration_versions.V1_init_table_auth") {
    import_into(m, "vorn_core.authentication.database_migration.base_migration", {"DbMigration"});
    import_into(m, "alembic.migration", {"MigrationContext"});
    import_into(m, "alembic.operations", {"Operations"});
    m.attr("sqlalchemy") = import("sqlalchemy");
    m.attr("logging") = import("logging");

    // The runner compares version 1 with the database's current version, so this class is applied
    // only when the current version is 0 (the runner's default) or below.
    ClassBuilder(m, "V1initTableAuth", m.attr("DbMigration"))
        .doc("Init auth database v1.")
        .field("version", py::int_, nb::int_(1))
        .field("description", py::str, nb::str("Create initial tables for authentication"))
        .def(Function("migrate", {arg("self"), arg("engine")}, migrate)
                 .doc("Create the tables of the credential store that do not exist yet.")
                 .returns(nb::none()))
        .build();
}
