// The request headers as the HTTP layer and the authentication schemas see them.
#include "toolkit/toolkit.h"

namespace {

// name.lower(), as Python gives it. Header names are ASCII in practice: those
// are lowered here (the same object back when already lower case); any other
// text, and anything that is not text, goes through its own `lower`.
nb::object lower(nb::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!text)
            throw nb::python_error();
        bool ascii = true, upper = false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            unsigned char c = (unsigned char) text[i];
            ascii &= c < 0x80;
            upper |= c >= 'A' && c <= 'Z';
        }
        if (ascii && !upper)
            return nb::borrow(name);
        if (ascii) {
            std::string lowered(text, (size_t) size);
            vorn::ascii_lower(lowered);
            return nb::str(lowered.data(), lowered.size());
        }
    }
    return name.attr("lower")();
}

nb::object headers_init(vorn::Call &call) {
    nb::handle self = call[0], headers = call[1];
    nb::dict lowered;
    if (PyDict_CheckExact(headers.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(headers.ptr(), &pos, &key, &value)) {
            nb::object name = nb::borrow(key), held = nb::borrow(value);
            lowered[lower(name)] = held;
        }
    } else {
        for (nb::handle item : headers.attr("items")())
            lowered[lower(item[0])] = item[1];
    }
    self.attr("_headers") = lowered;
    return vorn::none();
}

nb::object get_header(vorn::Call &call) {
    nb::object key = lower(call[1]);
    nb::object headers = call[0].attr("_headers");
    if (!PyDict_CheckExact(headers.ptr()))
        return headers.attr("get")(key);
    PyObject *value = PyDict_GetItemWithError(headers.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return value ? nb::borrow(value) : vorn::none();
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

    using vorn::arg, vorn::As, vorn::Function, vorn::py::str;
    nb::object typing = vorn::import("typing");
    nb::object optional_str = vorn::optional(str);
    nb::object str_map = vorn::subscript(typing.attr("Dict"), {str, str});

    vorn::ClassBuilder(m, "HttpHeaders")
        .doc("HTTP Headers.")
        .annotate("_headers", str_map)
        .def(Function("__init__", {arg("self"), arg("headers", str_map)}, headers_init).returns(nb::none()))
        .def(Function("authorization", {arg("self")}, authorization).returns(optional_str), As::Property)
        .def(Function("content_type", {arg("self")}, content_type).returns(optional_str), As::Property)
        .def(Function("accept", {arg("self")}, accept).returns(optional_str), As::Property)
        .def(Function("get_header", {arg("self"), arg("name", str)}, get_header).returns(optional_str))
        .build();

    vorn::ClassBuilder exposed(m, "ExposedDefaultHeaders", base_model);
    exposed.doc("Exposed default headers.")
        .attr("model_config", config_dict(nb::arg("arbitrary_types_allowed") = true));
    for (const char *field : {"x_api_key", "authorization", "content_type", "accept", "user_agent",
                              "x_forwarded_for", "x_forwarded_proto"})
        exposed.field(field, optional_str, nb::none());
    exposed.build();
}
