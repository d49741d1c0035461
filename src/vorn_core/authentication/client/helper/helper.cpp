// The client API key codec: "sk-client-" + base64url(id) + "." +
// base64url(name) + "." + secret.
#include "vorn_core/authentication/client/helper/helper.h"

namespace vorn::key_codec {

nb::object generate_secret(Call &call, const char *length_attr) {
    return module_global(call, "secrets").attr("token_urlsafe")(call[0].attr(length_attr));
}

nb::object build_key(Call &call, const char *prefix_attr, const char *name_field) {
    nb::handle self = call[0], record = call[1];
    nb::object encode = module_global(call, "encode_base64");
    nb::list segments;
    segments.append(encode(record.attr("id")));
    segments.append(encode(record.attr(name_field)));
    segments.append(record.attr("secret"));
    nb::object joined = self.attr("DELIMITER").attr("join")(segments);
    return checked(PyNumber_Add(self.attr(prefix_attr).ptr(), joined.ptr()));
}

nb::object segmentize(Call &call, const char *prefix_attr, nb::handle error_type, const char *message) {
    nb::handle self = call[0], key = call[1];
    // The prefix is skipped by its length, never compared.
    Py_ssize_t skip = PyObject_Length(self.attr(prefix_attr).ptr());
    if (skip < 0)
        throw nb::python_error();
    nb::object start = nb::int_(skip);
    nb::object rest = checked(PyObject_GetItem(key.ptr(), checked(PySlice_New(start.ptr(), nullptr, nullptr)).ptr()));
    nb::object pieces = rest.attr("split")(self.attr("DELIMITER"));
    Py_ssize_t count = PyObject_Length(pieces.ptr());
    if (count < 0)
        throw nb::python_error();
    if (count < 3)
        raise_instance(nb::borrow(error_type)(message));
    return pieces;
}

nb::object parse_key(Call &call, nb::handle record_type, const char *name_field) {
    nb::object segments = call[0].attr("_segmentize")(call[1]);
    nb::object decode = module_global(call, "decode_base64");
    nb::object id_text = decode(segments[nb::int_(0)]);
    nb::object name = decode(segments[nb::int_(1)]);
    nb::object secret = segments[nb::int_(2)];
    nb::object id = module_global(call, "UUID")(id_text);
    return nb::borrow(record_type)(nb::arg("id") = id, nb::arg(name_field) = name, nb::arg("secret") = secret);
}

nb::object parse_key_or_raise(Call &call, nb::handle record_type, const char *name_field, nb::handle error_type,
                              bool own_passes) {
    try {
        return parse_key(call, record_type, name_field);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception) || (own_passes && error.matches(error_type)))
            throw;
        raise_instance(nb::borrow(error_type)(nb::str(error.value())), error.value());
    }
}

}  // namespace vorn::key_codec

namespace {

using namespace vorn;

nb::object generate_secret(Call &call) {
    return key_codec::generate_secret(call, "API_KEY_LENGTH");
}

nb::object build_api_key(Call &call) {
    return key_codec::build_key(call, "API_KEY_PREFIX", "name");
}

// Every failure is an InvalidClientException: the codec's own passes as it
// is; any other error of the Exception family becomes one with that error's
// text, raised from it.
nb::object to_client(Call &call) {
    return key_codec::parse_key_or_raise(call, module_global(call, "ClientBasic"), "name",
                                         module_global(call, "InvalidClientException"), true);
}

nb::object segmentize(Call &call) {
    return key_codec::segmentize(call, "API_KEY_PREFIX", module_global(call, "InvalidClientException"),
                                 "Invalid API Key.");
}

}  // namespace

VORN_MODULE(vorn_core_authentication_client_helper_helper, "vorn_core.authentication.client.helper.helper",
            "Client helper functions.") {
    using vorn::arg, vorn::Function, vorn::py::str;
    m.attr("secrets") = import("secrets");
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.client.storage.models", {"ClientBasic"});
    import_into(m, "vorn_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    import_into(m, "vorn_core.exception", {"InvalidClientException"});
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
                 .returns(nb::object(vorn::py::list[str])))
        .build();
}
