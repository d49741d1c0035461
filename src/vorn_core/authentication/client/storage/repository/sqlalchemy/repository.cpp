// SqlAlchemyClientRepository: stores clients and finds active ones by id.
// The lookup lies on every guarded request; a database that fails it is
// logged and counts as no client.
#include "vorn_core/authentication/sqlalchemy_storage.h"

namespace {

using vorn::Call, vorn::module_global;
using namespace vorn::storage;

// create_client(self, client): a new active row with the client's id, name
// and secret; its creation time comes from the table class.
nb::object create_client(Call &call) {
    return in_session(call[0], [&](nb::handle session) {
        nb::dict values = fields_of(call[1], {"id", "name", "secret"});
        values["is_active"] = true;
        nb::object row = insert(session, module_global(call, "DBClient"), values);
        return module_global(call, "ClientModel").attr("model_validate")(row);
    });
}

// get_client_by_id(self, client_id): the active client with that id, or None.
nb::object get_client_by_id(Call &call) {
    nb::handle client_id = call[1];
    return in_session(call[0], [&](nb::handle session) -> nb::object {
        try {
            nb::object db_client = module_global(call, "DBClient");
            nb::object row = query(session, db_client,
                                   {equals(db_client.attr("id"), client_id), db_client.attr("is_active")})
                                 .attr("first")();
            return record_or_none(module_global(call, "ClientModel"), row);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
            vorn::log_error("An error occurred: " + vorn::str(error.value()));
            return nb::none();
        }
    });
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_storage_repository_sqlalchemy_repository,
            "vorn_core.authentication.client.storage.repository.sqlalchemy.repository", nullptr) {
    m.attr("logging") = vorn::import("logging");
    vorn::import_into(m, "typing", {"Union"});
    vorn::import_into(m, "uuid", {"UUID"});
    vorn::import_into(m, "sqlalchemy", {"Engine"});
    vorn::import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic", "ClientModel"});
    vorn::import_into(m, "vorn_core.authentication.client.storage.repository.base_repository", {"BaseRepository"});
    vorn::import_into(m, "vorn_core.authentication.client.storage.repository.sqlalchemy.models", {"DBClient"});
    vorn::import_into(m, "vorn_core.authentication.database", {"DatabaseAdapter"});

    using vorn::arg, vorn::Function;
    nb::object client_model = m.attr("ClientModel");
    vorn::ClassBuilder(m, "SqlAlchemyClientRepository", m.attr("BaseRepository"))
        .doc("SQLAlchemy client repository.")
        .def(repository_init(m))
        .def(Function("create_client", {arg("self"), arg("client", m.attr("ClientBasic"))}, create_client)
                 .doc("Create client.")
                 .returns(client_model))
        .def(Function("get_client_by_id", {arg("self"), arg("client_id", m.attr("UUID"))}, get_client_by_id)
                 .doc("Get client by id.")
                 .returns(vorn::or_none(client_model)))
        .build();
}
