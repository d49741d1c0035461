// SqlAlchemyThirdPartyIntegrationRepository: the integration store over
// `third_party_integration_auths`, addressed by client, user and connector.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

using namespace vorn;

namespace {

using namespace sqlalchemy_storage;

// The rows of the client call[1] and user call[2], and of the connector
// call[3] when `by_connector`.
nb::object integrations_of(Call &call, nb::handle session, bool by_connector) {
    // call[0] is the repository, and call[1] to call[3] are client_id, user_id and connector in
    // the order of the triple parameters; the mapped class is read from the module's globals at
    // each call.
    nb::object mapped = module_global(call, "DBThirdPartyIntegrationAuth");
    nb::object client = eq(mapped.attr("client_id"), call[1]);
    nb::object user = eq(mapped.attr("user_id"), call[2]);
    // get_integrations passes false because it has no connector argument; each filter is an
    // equality on one column, given to query together.
    if (!by_connector)
        return query(session, mapped, {client, user});
    return query(session, mapped, {client, user, eq(mapped.attr("connector"), call[3])});
}

// Only the first matching row is fetched; first() yields None when no row matches, which answers
// False.
nb::object has_integration(Call &call) {
    return read_in_session(call[0], [&](nb::handle session) {
        return nb::bool_(!call_out(integrations_of(call, session, true).attr("first")).is_none());
    });
}

// ThirdPartyIntegrationAuth is declared with from_attributes, so the mapped row can be validated
// into it directly; record_or_none is also given the case where no row matches.
nb::object get_integration(Call &call) {
    return read_in_session(call[0], [&](nb::handle session) {
        nb::object row = call_out(integrations_of(call, session, true).attr("first"));
        return record_or_none(module_global(call, "ThirdPartyIntegrationAuth"), row);
    });
}

// Each row is validated into the full record, auth string and scopes included, while the session
// is still open; no matching row gives an empty list.
nb::object get_integrations(Call &call) {
    return read_in_session(call[0], [&](nb::handle session) {
        nb::object validate = module_global(call, "ThirdPartyIntegrationAuth").attr("model_validate");
        nb::list records;
        for (nb::handle row : call_out(integrations_of(call, session, false).attr("all")))
            records.append(validate(row));
        return nb::object(records);
    });
}

// The argument's id is never read: every stored integration gets a new one.
nb::object create_integration(Call &call) {
    // These six fields are copied from the argument by name, and they are spelled the same on the
    // pydantic record and on the mapped class.
    return create_record(call, "DBThirdPartyIntegrationAuth", "ThirdPartyIntegrationAuth",
                         {"client_id", "user_id", "connector", "user_identifier", "auth_string", "auth_scopes"});
}

// Deletes every row of the triple; none matching is no error.
nb::object delete_integration(Call &call) {
    // Query.delete() issues a single DELETE for every row that matches, without loading the rows,
    // and the explicit commit is what makes it persist.
    return in_session(call[0], [&](nb::handle session) {
        call_out(integrations_of(call, session, true).attr("delete"));
        call_out(session.attr("commit"));
        return nb::none();
    });
}

}  // namespace

VORN_MODULE(vorn_core_authentication_plugin_storage_sqlalchemy_repository,
            "vorn_core.authentication.plugin.storage.sqlalchemy.repository", nullptr) {
    import_into(m, "typing", {"List", "Optional", "Union"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "sqlalchemy", {"Engine"});
    import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});
    import_into(m, "vorn_core.authentication.plugin.storage.models", {"ThirdPartyIntegrationAuth"});
    import_into(m, "vorn_core.authentication.plugin.storage.sqlalchemy.models", {"DBThirdPartyIntegrationAuth"});
    import_into(m, "vorn_core.authentication.plugin.storage.storage", {"ThirdPartyIntegrationStorage"});
    require_globals(m, sqlalchemy_storage::repository_names);

    // The triple list is shared by has, get and delete, so their signatures match the abstract
    // ones in ThirdPartyIntegrationStorage.
    nb::object uuid = m.attr("UUID"), record = m.attr("ThirdPartyIntegrationAuth");
    std::vector<Param> triple{arg("self"), arg("client_id", uuid), arg("user_id", uuid),
                              arg("connector", py::str)};
    // All five abstract methods of ThirdPartyIntegrationStorage are defined here, so the
    // repository can be instantiated.
    ClassBuilder(m, "SqlAlchemyThirdPartyIntegrationRepository", m.attr("ThirdPartyIntegrationStorage"))
        .doc("SQLAlchemy third-party integration repository.")
        .def(repository_init(m))
        .def(Function("has_integration", triple, has_integration)
                 .doc("Check whether an integration exists.")
                 .returns(py::bool_))
        .def(Function("get_integration", triple, get_integration)
                 .doc("Get integration.")
                 .returns(optional(record)))
        .def(Function("get_integrations", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)},
                      get_integrations)
                 .doc("Get all integrations of a client's user.")
                 .returns(subscript(m.attr("List"), {record})))
        .def(Function("create_integration", {arg("self"), arg("integration", record)}, create_integration)
                 .doc("Create integration.")
                 .returns(record))
        .def(Function("delete_integration", triple, delete_integration)
                 .doc("Delete integration.")
                 .returns(nb::none()))
        .build();
}
