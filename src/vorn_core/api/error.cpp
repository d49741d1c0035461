// ErrorResponse: the model of an error answer.
#include "toolkit/toolkit.h"

VORN_MODULE(vorn_core_api_error, "vorn_core.api.error", nullptr) {
    using namespace vorn;
    nb::object BaseModel = import_from("pydantic", "BaseModel");
    m.attr("BaseModel") = BaseModel;
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    ClassBuilder(m, "ErrorResponse", BaseModel)
        .doc("Error response entity.")
        .annotate("message", str_t)
        .annotate("source", str_t)
        .annotate("reference_id", str_t)
        .build();
}
