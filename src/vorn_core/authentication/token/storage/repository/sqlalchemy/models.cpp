// DBToken, the table class of `tokens`: the revocation state of one issued
// access token.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_token_storage_repository_sqlalchemy_models,
            "vorn_core.authentication.token.storage.repository.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "sqlalchemy", {"Boolean", "Column", "ForeignKey", "UUID"});
    import_into(m, "sqlalchemy.orm", {"relationship"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    require_globals(m, sqlalchemy_storage::table_names);
    nb::object foreign_key = m.attr("ForeignKey");

    using sqlalchemy_storage::reference_column;
    // The foreign keys to users.id and clients.id resolve only against tables in the same
    // metadata, here that of the adapter's declarative base.
    ClassBuilder(m, "DBToken", m.attr("DatabaseAdapter").attr("base"))
        .doc("Token SQLAlchemy model.")
        .attr("__tablename__", nb::str("tokens"))
        .attr("id", sqlalchemy_storage::id_column(m))
        .attr("user_id", reference_column(m, foreign_key("users.id"), true))
        .attr("client_id", reference_column(m, foreign_key("clients.id"), true))
        .attr("is_revoked", m.attr("Column")(m.attr("Boolean"), "default"_a = false))
        .attr("user", m.attr("relationship")("DBUser", "back_populates"_a = "tokens"))
        .build();
}
