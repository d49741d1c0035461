// DBThirdPartyIntegrationAuth, the table class of
// `third_party_integration_auths`: one credential of a user for a connector.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_plugin_storage_sqlalchemy_models,
            "vorn_core.authentication.plugin.storage.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "sqlalchemy", {"ARRAY", "Column", "ForeignKey", "String", "UniqueConstraint", "UUID"});
    import_into(m, "sqlalchemy.orm", {"relationship"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    require_globals(m, sqlalchemy_storage::table_names);
    nb::object foreign_key = m.attr("ForeignKey");

    nb::object column = m.attr("Column"), string = m.attr("String");
    using sqlalchemy_storage::reference_column;
    // The constraint admits one row per client, user and connector, the same triple the repository
    // filters on. The client relationship names DBClient by string, and back_populates requires
    // DBClient to declare an integrations relationship pointing back here. user_id, connector,
    // user_identifier, auth_string and auth_scopes are all declared non-nullable.
    ClassBuilder(m, "DBThirdPartyIntegrationAuth", m.attr("DatabaseAdapter").attr("base"))
        .doc("Third-party integration SQLAlchemy model.")
        .attr("__tablename__", nb::str("third_party_integration_auths"))
        .attr("__table_args__", nb::make_tuple(m.attr("UniqueConstraint")(
                                    "client_id", "user_id", "connector", "name"_a = "uix_client_user_connector")))
        .attr("id", sqlalchemy_storage::id_column(m))
        .attr("client_id", reference_column(m, foreign_key("clients.id"), false))
        .attr("user_id", reference_column(m, foreign_key("users.id"), false))
        .attr("connector", column(string, "nullable"_a = false))
        .attr("user_identifier", column(string, "nullable"_a = false))
        .attr("auth_string", column(string, "nullable"_a = false))
        .attr("auth_scopes", column(m.attr("ARRAY")(string), "nullable"_a = false))
        .attr("client", m.attr("relationship")("DBClient", "back_populates"_a = "integrations"))
        .build();
}
