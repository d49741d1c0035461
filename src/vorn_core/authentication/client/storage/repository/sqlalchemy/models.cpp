// DBClient, the table class of `clients`. Loading this module defines the
// other three table classes first (integrations, then tokens and users), so
// every relationship target named by text resolves once it is loaded.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_client_storage_repository_sqlalchemy_models,
            "vorn_core.authentication.client.storage.repository.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    import_into(m, "datetime", {"datetime"});
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "sqlalchemy", {"Boolean", "Column", "DateTime", "String", "UUID"});
    import_into(m, "sqlalchemy.orm", {"relationship"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    import_into(m, "vorn_core.authentication.plugin.storage.sqlalchemy.models", {"DBThirdPartyIntegrationAuth"});
    import_into(m, "vorn_core.authentication.user.storage.repository.sqlalchemy.models", {"DBUser"});
    require_globals(m, sqlalchemy_storage::table_names);

    nb::object column = m.attr("Column"), string = m.attr("String"), relationship = m.attr("relationship");
    ClassBuilder(m, "DBClient", m.attr("DatabaseAdapter").attr("base"))
        .doc("Client SQLAlchemy model.")
        .attr("__tablename__", nb::str("clients"))
        .attr("id", sqlalchemy_storage::id_column(m))
        .attr("name", column(string, "unique"_a = true, "index"_a = true))
        .attr("secret", column(string, "unique"_a = true, "index"_a = true))
        .attr("is_active", column(m.attr("Boolean"), "default"_a = true))
        // Taken at each insert: a time fixed when the class is defined would
        // give every client a process creates one creation time.
        .attr("created_at", column(m.attr("DateTime"), "default"_a = m.attr("datetime").attr("now")))
        .attr("users", relationship(m.attr("DBUser"), "back_populates"_a = "client", "lazy"_a = "dynamic"))
        .attr("integrations", relationship(m.attr("DBThirdPartyIntegrationAuth"), "back_populates"_a = "client",
                                           "lazy"_a = "dynamic"))
        .build();
}
