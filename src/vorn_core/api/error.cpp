// ErrorResponse: the model of an error answer.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_api_error, "vorn_core.api.error", nullptr) {
    nb::object BaseModel = import_from("pydantic", "BaseModel");
    // BaseModel is also kept as a module global, as a Python import of it would leave it.
    m.attr("BaseModel") = BaseModel;
    // None of the three string fields has a default, so each one is required.
    ClassBuilder(m, "ErrorResponse", BaseModel)
        .doc("Error response entity.")
        .field("message", py::str)
        .field("source", py::str)
        .field("reference_id", py::str)
        .build();
}
