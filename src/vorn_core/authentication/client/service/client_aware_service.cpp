// ClientAwareService: the base of services that act for the client an API
// key names.
#include "vorn_core/authentication/_client_service.h"

using namespace vorn;

namespace {

nb::object aware_init(Call &call) {
    nb::handle self = call[0];
    self.attr("client_storage") = call[1];
    self.attr("verify_client_service") = module_global(call, "VerifyClientService")(self.attr("client_storage"));
    // Each instance gets its own ClientHelper, found in this module's globals, which is why
    // ClientHelper is imported below.
    self.attr("client_helper") = module_global(call, "ClientHelper")();
    return nb::none();
}

// The key is parsed and verified, then the client is read again by its id:
// the stored record is the answer, not what the key says.
nb::object get_client(Call &call) {
    nb::handle self = call[0], api_key = call[1];
    // Parsing comes first, so a key that cannot be read raises InvalidClientException from the
    // codec before any storage access.
    nb::object parsed = self.attr("client_helper").attr("to_client")(api_key);
    // The return value is ignored; the call either returns None or raises InvalidClientException
    // for an unknown id, an inactive client or a wrong secret.
    self.attr("verify_client_service").attr("verify_api_key")(api_key);
    nb::object client = self.attr("client_storage").attr("get_client_by_id")(parsed.attr("id"));
    // Verification has already required a stored client for this id, so None here means the record
    // was no longer found on this second read.
    if (client.is_none())
        raise_instance(module_global(call, "InvalidClientException")("Client not found."));
    return client;
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_service_client_aware_service,
            "vorn_core.authentication.client.service.client_aware_service", "Client Aware Service.") {
    import_into(m, "abc", {"ABC"});
    import_into(m, "vorn_core.authentication.client.helper.helper", {"ClientHelper"});
    import_into(m, "vorn_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientModel"});
    import_into(m, "vorn_core.exception", {"InvalidClientException"});
    // The names checked here are read at call time through module_global, so each must be imported
    // above, ClientHelper and VerifyClientService included.
    require_globals(m, client_service::caller_names);

    ClassBuilder(m, "ClientAwareService", m.attr("ABC"))
        .doc("Base of the services that act for the client named by an API key.")
        .def(client_service::init_function(m, aware_init))
        .def(Function("get_client", {arg("self"), arg("api_key", py::str)}, get_client)
                 .doc("Get the client of an API key.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The client API key.\n"
                      "\n"
                      "Returns:\n"
                      "    ClientModel: The stored client.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the key is invalid or its client is gone.\n")
                 .returns(m.attr("ClientModel")))
        .build();
}
