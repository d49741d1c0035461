// VerifyClientService: whether a client API key names an active stored client
// and carries its secret. Every guarded request asks it once.
#include "vorn_core/authentication/_client_service.h"
#include "vorn_core/authentication/security/_constant_time.h"

using namespace vorn;

namespace {

// A key that does not parse raises from the codec before any lookup; the
// name segment is decoded but never compared.
nb::object is_api_key_valid(Call &call) {
    nb::handle self = call[0];
    // An unreadable key makes to_client raise InvalidClientException, so this method raises
    // instead of returning False.
    nb::object parsed = self.attr("client_helper").attr("to_client")(call[1]);
    nb::object stored = self.attr("client_storage").attr("get_client_by_id")(parsed.attr("id"));
    // An unknown id gives None from the repository, which is falsy, so the answer is False.
    if (!truthy(stored))
        return nb::bool_(false);
    nb::object active = stored.attr("is_active");
    // is_active is a bool field of ClientModel, so an inactive client returns False here before
    // its secret is ever compared; a deactivated client with the right secret is still refused.
    if (!truthy(active))
        return active;
    // The secret is reached only after both checks above pass, so it is compared only for a
    // stored, active client.
    return nb::bool_(constant_time::equal(parsed.attr("secret"), stored.attr("secret")));
}

// Asks through the instance, so a subclass's is_api_key_valid decides.
nb::object verify_api_key(Call &call) {
    // For a well-formed key with an unknown id, is_api_key_valid returns False and this raises
    // "Invalid API Key."; for a malformed key, the codec's exception propagates before this check
    // runs.
    if (!truthy(call[0].attr("is_api_key_valid")(call[1])))
        raise_instance(module_global(call, "InvalidClientException")("Invalid API Key."));
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_service_verify_client_service,
            "vorn_core.authentication.client.service.verify_client_service", "Verify Client Service.") {
    import_into(m, "vorn_core.authentication.client.helper.helper", {"ClientHelper"});
    import_into(m, "vorn_core.exception", {"InvalidClientException"});
    import_into(m, "vorn_core.authentication.client.storage.client_storage", {"ClientStorage"});
    require_globals(m, client_service::caller_names);

    // Both methods take the key as a str, so one annotation object serves both.
    nb::handle key = py::str;
    ClassBuilder(m, "VerifyClientService")
        .doc("Verify Client Service.")
        .def(client_service::init_function(m, client_service::init))
        .def(Function("verify_api_key", {arg("self"), arg("client_api_key", key)}, verify_api_key)
                 .doc("Verify client API key.\n"
                      "\n"
                      "Args:\n"
                      "    client_api_key (str): The client API key.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the key cannot be read, or names no active client\n"
                      "        with that secret.\n")
                 .returns(nb::none()))
        .def(Function("is_api_key_valid", {arg("self"), arg("client_api_key", key)}, is_api_key_valid)
                 .doc("Check whether the client API key is valid.\n"
                      "\n"
                      "Args:\n"
                      "    client_api_key (str): The client API key.\n"
                      "\n"
                      "Returns:\n"
                      "    bool: True when the key names an active client and carries its secret.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the key cannot be read.\n")
                 .returns(py::bool_))
        .build();
}
