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
    using vorn::py::int_;

    ClassBuilder(m, "PaginationMeta")
        .doc("The pagination meta entity.")
        .field("page", int_)
        .field("limit", int_)
        .field("total", int_)
        .def(Function("__init__", {arg("self"), arg("page", int_), arg("limit", int_), arg("total", int_)}, init)
                 .doc("Constructor.")
                 .returns(nb::none()))
        .decorate(dataclass)
        .build();
}
