// DBClient, the table class of `clients`. Loading this module defines the
// other three table classes first (integrations, then tokens and users), so
// every relationship target named by text resolves once it is loaded.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

VORN_MODULE(vorn_core_authentication_client_storage_repository_sqlalchemy_models,
            "vorn_core.authentication.client.storage.repository.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    vorn::import_into(m, "datetime", {"datetime"});
    vorn::import_into(m, "uuid", {"uuid4"});
    vorn::import_into(m, "sqlalchemy", {"Boolean", "Column", "DateTime", "String", "UUID"});
    vorn::import_into(m, "sqlalchemy.orm", {"relationship"});
    vorn::import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    vorn::import_into(m, "vorn_core.authentication.plugin.storage.sqlalchemy.models", {"DBThirdPartyIntegrationAuth"});
    vorn::import_into(m, "vorn_core.authentication.user.storage.repository.sqlalchemy.models", {"DBUser"});
    vorn::require_globals(m, vorn::sqlalchemy_storage::table_names);

    nb::object column = m.attr("Column"), string = m.attr("String"), relationship = m.attr("relationship");
    vorn::ClassBuilder(m, "DBClient", m.attr("DatabaseAdapter").attr("base"))
        .doc("Client SQLAlchemy model.")
        .attr("__tablename__", nb::str("clients"))
        .attr("id", vorn::sqlalchemy_storage::id_column(m))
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
