// PaginationMeta: paging figures, a standard data class whose constructor is
// its own (the decorator keeps a constructor the class defines).
#include "toolkit/toolkit.h"

namespace {

nb::object init(vorn::Call &call) {
    nb::handle self = call[0];
    self.attr("page") = call[1];
    self.attr("limit") = call[2];
    self.attr("total") = call[3];
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_api_pagination_meta, "vorn_core.api.pagination_meta", nullptr) {
    using namespace vorn;
    nb::object dataclass = import_from("dataclasses", "dataclass");
    m.attr("dataclass") = dataclass;
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);

    ClassBuilder builder(m, "PaginationMeta");
    builder.doc("The pagination meta entity.")
        .annotate("page", int_t)
        .annotate("limit", int_t)
        .annotate("total", int_t)
        .method("__init__", {arg("self"), arg("page", int_t), arg("limit", int_t), arg("total", int_t)}, init,
                "Constructor.", nb::none());
    m.attr("PaginationMeta") = dataclass(builder.build(false));
}
