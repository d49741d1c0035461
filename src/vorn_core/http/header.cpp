// The request headers as the HTTP layer and the authentication schemas see them.
#include "toolkit/toolkit.h"

namespace {

nb::object headers_init(vorn::Call &call) {
    nb::handle self = call[0];
    nb::dict lowered;
    for (nb::handle item : call[1].attr("items")()) {
        nb::object name = item[0];
        nb::object value = item[1];
        lowered[name.attr("lower")()] = value;
    }
    self.attr("_headers") = lowered;
    return vorn::none();
}

nb::object get_header(vorn::Call &call) {
    nb::object key = call[1].attr("lower")();
    return call[0].attr("_headers").attr("get")(key);
}

// The three properties read their header through the instance's get_header.
nb::object authorization(vorn::Call &call) { return call[0].attr("get_header")("authorization"); }
nb::object content_type(vorn::Call &call) { return call[0].attr("get_header")("content-type"); }
nb::object accept(vorn::Call &call) { return call[0].attr("get_header")("accept"); }

}  // namespace

VORN_MODULE(vorn_core_http_header, "vorn_core.http.header", "HTTP request headers.") {
    vorn::import_into(m, "pydantic", {"BaseModel", "ConfigDict"});
    nb::object base_model = m.attr("BaseModel");
    nb::object config_dict = m.attr("ConfigDict");

    nb::object typing = vorn::import("typing");
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    nb::object optional_str = vorn::optional_of(str_type);
    nb::object str_map = vorn::subscript(typing.attr("Dict"), {str_type, str_type});

    vorn::ClassBuilder headers(m, "HttpHeaders");
    headers.doc("HTTP Headers.")
        .annotate("_headers", str_map)
        .method("__init__", {vorn::arg("self"), vorn::arg("headers", str_map)}, headers_init, nullptr,
                nb::none())
        .property("authorization", authorization, nullptr, optional_str)
        .property("content_type", content_type, nullptr, optional_str)
        .property("accept", accept, nullptr, optional_str)
        .method("get_header", {vorn::arg("self"), vorn::arg("name", str_type)}, get_header, nullptr,
                optional_str);
    headers.build();

    vorn::ClassBuilder exposed(m, "ExposedDefaultHeaders", base_model);
    exposed.doc("Exposed default headers.");
    exposed.attr("model_config", config_dict(nb::arg("arbitrary_types_allowed") = true));
    for (const char *field : {"x_api_key", "authorization", "content_type", "accept", "user_agent",
                              "x_forwarded_for", "x_forwarded_proto"}) {
        exposed.annotate(field, optional_str);
        exposed.attr(field, nb::none());
    }
    exposed.build();
}
