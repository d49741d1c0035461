// The base of request-body models, with the reply's field selection.
#include "toolkit/toolkit.h"

using namespace vorn;

// Defines BaseRequestModel, a pydantic model base whose only added field is the optional
// response_fields list.
VORN_MODULE(vorn_core_http_model, "vorn_core.http.model", "Base model of request bodies.") {
    import_into(m, "pydantic", {"BaseModel", "Field"});
    nb::object base_model = m.attr("BaseModel");
    nb::object field = m.attr("Field");

    // response_fields defaults to None, so a request body that omits it still validates; when
    // given, it must be a list of strings such as ["data.id", "meta.total"].
    ClassBuilder(m, "BaseRequestModel", base_model)
        .doc("Base model for all requests that enables response field filtering.")
        .field("response_fields", or_none(subscript(py::list, {py::str})),
               field(nb::arg("default") = nb::none(),
                     nb::arg("description") = "List of dot-notation paths to include in the response"))
        .build();
}
