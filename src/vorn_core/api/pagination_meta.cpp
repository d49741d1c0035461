// PaginationMeta: paging figures, a standard data class whose constructor is
// its own (the decorator keeps a constructor the class defines).
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_api_pagination_meta, "vorn_core.api.pagination_meta", nullptr) {
    nb::object dataclass = import_from("dataclasses", "dataclass");
    m.attr("dataclass") = dataclass;
    using py::int_;

    ClassBuilder(m, "PaginationMeta")
        .doc("The pagination meta entity.")
        .field("page", int_)
        .field("limit", int_)
        .field("total", int_)
        .def(keeping_init({arg("page", int_), arg("limit", int_), arg("total", int_)})
                 .doc("Constructor.")
                 .returns(nb::none()))
        .decorate(dataclass)
        .build();
}
