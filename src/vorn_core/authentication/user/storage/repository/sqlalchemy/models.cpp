// DBUser, the table class of `users`. Loading it defines DBToken first; the
// client it names by text is defined by the client table module, which the
// package's import chain loads.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_user_storage_repository_sqlalchemy_models,
            "vorn_core.authentication.user.storage.repository.sqlalchemy.models", nullptr) {
    using namespace nb::literals;
    import_into(m, "uuid", {"uuid4"});
    import_into(m, "sqlalchemy", {"Boolean", "Column", "ForeignKey", "String", "UniqueConstraint", "UUID"});
    import_into(m, "sqlalchemy.orm", {"relationship"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    // The tokens relationship passes the DBToken class itself, so that class must be defined
    // first; DBClient is named by string and resolved by the mapper later.
    import_into(m, "vorn_core.authentication.token.storage.repository.sqlalchemy.models", {"DBToken"});
    require_globals(m, sqlalchemy_storage::table_names);
    nb::object foreign_key = m.attr("ForeignKey");

    nb::object column = m.attr("Column"), string = m.attr("String"), relationship = m.attr("relationship");
    ClassBuilder(m, "DBUser", m.attr("DatabaseAdapter").attr("base"))
        .doc("User SQLAlchemy model.")
        .attr("__tablename__", nb::str("users"))
        .attr("__table_args__",
              nb::make_tuple(m.attr("UniqueConstraint")("identifier", "client_id", "name"_a = "uix_identifier_client")))
        .attr("id", sqlalchemy_storage::id_column(m))
        .attr("identifier", column(string, "index"_a = true))
        .attr("secret", column(string))
        .attr("secret_preview", column(string))
        .attr("is_active", column(m.attr("Boolean"), "default"_a = true))
        .attr("client_id", sqlalchemy_storage::reference_column(m, foreign_key("clients.id"), true))
        .attr("client", relationship("DBClient", "back_populates"_a = "users"))
        .attr("tokens", relationship(m.attr("DBToken"), "back_populates"_a = "user"))
        .build();
}
