// ApiResponse: the generic reply envelope, a pydantic model over the payload
// type T and the metadata type K.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_api_response, "vorn_core.api.response", nullptr) {
    nb::object typing = import("typing");
    nb::object Generic = typing.attr("Generic"), Optional = typing.attr("Optional");
    nb::object TypeVar = typing.attr("TypeVar");
    nb::object BaseModel = import_from("pydantic", "BaseModel");
    nb::object ConfigDict = import_from("pydantic", "ConfigDict");
    // The typing and pydantic names are also published as module globals, as Python imports would
    // leave them.
    m.attr("Generic") = Generic;
    m.attr("Optional") = Optional;
    m.attr("TypeVar") = TypeVar;
    m.attr("BaseModel") = BaseModel;
    m.attr("ConfigDict") = ConfigDict;

    // T and K are unconstrained type variables, so callers can write ApiResponse[Item,
    // PaginationMeta].
    nb::object T = TypeVar("T"), K = TypeVar("K");
    m.attr("T") = T;
    m.attr("K") = K;

    // Because arbitrary_types_allowed is set, T and K may be classes that pydantic has no
    // validator for. Since meta defaults to None, only data is required.
    ClassBuilder(m, "ApiResponse", nb::make_tuple(BaseModel, subscript(Generic, {T, K})))
        .doc("API Response Entity.")
        .attr("model_config", ConfigDict(nb::arg("arbitrary_types_allowed") = true))
        .field("data", T)
        .field("meta", optional(K), nb::none())
        .build();
}
