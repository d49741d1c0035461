// The client API key codec: "sk-client-" + base64url(id) + "." +
// base64url(name) + "." + secret.
#include "vorn_core/authentication/_key_codec.h"

using namespace vorn;

namespace {

// The codec is given the name of the length attribute, not its value; ClientHelper sets
// API_KEY_LENGTH to 32 below.
nb::object generate_secret(Call &call) {
    return key_codec::generate_secret(call, "API_KEY_LENGTH");
}

nb::object build_api_key(Call &call) {
    // The codec reads the prefix through the attribute name API_KEY_PREFIX and takes the middle
    // segment from the client's "name" field; the id and secret go in the other segments, as the
    // file header describes.
    return key_codec::build_key(call, "API_KEY_PREFIX", "name");
}

// Every failure is an InvalidClientException: the codec's own passes as it
// is; any other error of the Exception family becomes one with that error's
// text, raised from it.
nb::object to_client(Call &call) {
    // ClientBasic is the record built from the parsed segments, and "name" is the field for the
    // middle segment, the same one build_api_key writes.
    return key_codec::parse_key_or_raise(call, module_global(call, "ClientBasic"), "name",
                                         module_global(call, "InvalidClientException"), true);
}

nb::object segmentize(Call &call) {
    // Every segmentation failure raises InvalidClientException with the text "Invalid API Key.",
    // the same text that verify_api_key uses.
    return key_codec::segmentize(call, "API_KEY_PREFIX", module_global(call, "InvalidClientException"),
                                 "Invalid API Key.");
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_helper_helper, "vorn_core.authentication.client.helper.helper",
            "Client helper functions.") {
    using py::str;
    m.attr("secrets") = import("secrets");
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic"});
    import_into(m, "vorn_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    import_into(m, "vorn_core.exception", {"InvalidClientException"});
    // The codec reads these globals at call time through module_global, so each import above must
    // run before any method is called.
    require_globals(m, key_codec::caller_names);
    // ClientBasic is used both as the annotated type of build_api_key's argument and as the return
    // type of to_client.
    nb::object client_basic = m.attr("ClientBasic");

    ClassBuilder(m, "ClientHelper")
        .doc("Client helper functions.")
        .attr("API_KEY_PREFIX", nb::str("sk-client-"))
        .attr("API_KEY_LENGTH", nb::int_(32))
        .attr("DELIMITER", nb::str("."))
        .def(Function("generate_secret", {arg("self")}, generate_secret)
                 .doc("Generate client secret.\n"
                      "\n"
                      "Returns:\n"
                      "    str: A new random secret of URL-safe characters.\n")
                 .returns(str))
        .def(Function("build_api_key", {arg("self"), arg("client", client_basic)}, build_api_key)
                 .doc("Build API key.\n"
                      "\n"
                      "Args:\n"
                      "    client (ClientBasic): The client whose id, name and secret the key carries.\n"
                      "\n"
                      "Returns:\n"
                      "    str: The API key.\n")
                 .returns(str))
        .def(Function("to_client", {arg("self"), arg("api_key", str)}, to_client)
                 .doc("Convert API key to client.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The API key.\n"
                      "\n"
                      "Returns:\n"
                      "    ClientBasic: The id, name and secret the key carries.\n"
                      "\n"
                      "Raises:\n"
                      "    InvalidClientException: When the key cannot be read.\n")
                 .returns(client_basic))
        .def(Function("_segmentize", {arg("self"), arg("api_key", str)}, segmentize)
                 .doc("Segmentize API key.\n"
                      "\n"
                      "Args:\n"
                      "    api_key (str): The API key.\n"
                      "\n"
                      "Returns:\n"
                      "    list[str]: The segments after the prefix, at least three.\n")
                 .returns(nb::object(py::list[str])))
        .build();
}
