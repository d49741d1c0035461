// The request headers as the HTTP layer and the authentication schemas see them.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// Each name is lowered before storing, so get_header, which lowers the name it is asked for,
// matches any spelling. Names that differ only in case collapse into one key, and the later one
// seen wins: "Content-Type" followed by "content-type" keeps the second value.
nb::object headers_init(Call &call) {
    nb::dict lowered;
    for_each_mapping_item(call[1], [&](nb::handle name, nb::handle value) {
        set_item(lowered, lower(name), value);
    });
    call[0].attr("_headers") = lowered;
    return nb::none();
}

// The lookup name is lowered to match the stored keys, so get_header("Accept") finds "accept". A
// missing header gives None rather than raising.
nb::object get_header(Call &call) {
    nb::object key = lower(call[1]);
    nb::object headers = call[0].attr("_headers");
    // The native dictionary lookup is taken only for an exact dict; any other mapping assigned to
    // _headers is asked through its own get.
    if (!is_exact_dict(headers))
        return headers.attr("get")(key);
    // dict_get returns an invalid object on a miss, which is turned into None on the next line.
    nb::object value = dict_get(headers, key);
    return value.is_valid() ? value : nb::none();
}

// The three properties read their header through the instance's get_header.
nb::object authorization(Call &call) { return call[0].attr("get_header")("authorization"); }
nb::object content_type(Call &call) { return call[0].attr("get_header")("content-type"); }
nb::object accept(Call &call) { return call[0].attr("get_header")("accept"); }

}  // namespace

VORN_MODULE(vorn_core_http_header, "vorn_core.http.header", "HTTP request headers.") {
    import_into(m, "pydantic", {"BaseModel", "ConfigDict"});
    nb::object base_model = m.attr("BaseModel");
    nb::object config_dict = m.attr("ConfigDict");

    using py::str;
    nb::object typing = import("typing");
    nb::object optional_str = optional(str);
    nb::object str_map = subscript(typing.attr("Dict"), {str, str});

    ClassBuilder(m, "HttpHeaders")
        .doc("HTTP Headers.")
        .field("_headers", str_map)
        .def(Function("__init__", {arg("self"), arg("headers", str_map)}, headers_init).returns(nb::none()))
        .def(Function("authorization", {arg("self")}, authorization).returns(optional_str), As::Property)
        .def(Function("content_type", {arg("self")}, content_type).returns(optional_str), As::Property)
        .def(Function("accept", {arg("self")}, accept).returns(optional_str), As::Property)
        .def(Function("get_header", {arg("self"), arg("name", str)}, get_header).returns(optional_str))
        .build();

    // A pydantic model of seven optional string fields that all default to None, so an empty model
    // validates.
    ClassBuilder exposed(m, "ExposedDefaultHeaders", base_model);
    exposed.doc("Exposed default headers.")
        .attr("model_config", config_dict(nb::arg("arbitrary_types_allowed") = true));
    for (const char *field : {"x_api_key", "authorization", "content_type", "accept", "user_agent",
                              "x_forwarded_for", "x_forwarded_proto"})
        exposed.field(field, optional_str, nb::none());
    exposed.build();
}
