// DBToken, the table class of `tokens`: the revocation state of one issued
// access token.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

VORN_MODULE(vorn_core_authentication_token_storage_repository_sqlalchemy_models,
            "vorn_core.authentication.token.storage.repository.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    vorn::import_into(m, "uuid", {"uuid4"});
    vorn::import_into(m, "sqlalchemy", {"Boolean", "Column", "ForeignKey", "UUID"});
    vorn::import_into(m, "sqlalchemy.orm", {"relationship"});
    vorn::import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    vorn::require_globals(m, vorn::sqlalchemy_storage::table_names);
    nb::object foreign_key = m.attr("ForeignKey");

    using vorn::sqlalchemy_storage::reference_column;
    vorn::ClassBuilder(m, "DBToken", m.attr("DatabaseAdapter").attr("base"))
        .doc("Token SQLAlchemy model.")
        .attr("__tablename__", nb::str("tokens"))
        .attr("id", vorn::sqlalchemy_storage::id_column(m))
        .attr("user_id", reference_column(m, foreign_key("users.id"), true))
        .attr("client_id", reference_column(m, foreign_key("clients.id"), true))
        .attr("is_revoked", m.attr("Column")(m.attr("Boolean"), "default"_a = false))
        .attr("user", m.attr("relationship")("DBUser", "back_populates"_a = "tokens"))
        .build();
}
