// The base of request-body models, with the reply's field selection.
#include "toolkit/toolkit.h"

VORN_MODULE(vorn_core_http_model, "vorn_core.http.model", "Base model of request bodies.") {
    vorn::import_into(m, "pydantic", {"BaseModel", "Field"});
    nb::object base_model = m.attr("BaseModel");
    nb::object field = m.attr("Field");

    // list[str] | None, as the class statement writes it.
    nb::handle list_type = reinterpret_cast<PyObject *>(&PyList_Type);
    nb::object list_of_str = list_type[nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))];
    nb::object annotation = nb::steal(PyNumber_Or(list_of_str.ptr(), Py_None));
    if (!annotation.is_valid())
        throw nb::python_error();

    vorn::ClassBuilder model(m, "BaseRequestModel", base_model);
    model.doc("Base model for all requests that enables response field filtering.")
        .annotate("response_fields", annotation)
        .attr("response_fields",
              field(nb::arg("default") = nb::none(),
                    nb::arg("description") = "List of dot-notation paths to include in the response"));
    model.build();
}
