// Markers that route handlers carry for the HTTP layer.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object public_(Call &call) {
    nb::handle func = call[0];
    // handle_routing leaves out the authentication dependency for any handler whose __public__ is
    // truthy.
    func.attr("__public__") = nb::bool_(true);
    // The handler itself is returned, so the decorator changes nothing but the flag.
    return nb::borrow(func);
}

}  // namespace

VORN_MODULE(vorn_core_http_decorators, "vorn_core.http.decorators",
            "HTTP decorators.\n\nMarkers that route handlers carry for the HTTP layer.\n") {
    nb::object typing = import("typing");
    // Binding T to callables and giving it as both the parameter and return type lets type
    // checkers keep the decorated handler's own type.
    nb::object T = typing.attr("TypeVar")("T", nb::arg("bound") = callable_of(typing.attr("Any")));
    m.attr("T") = T;
    Function("public", {arg("func", T)}, public_)
        .doc("Decorator to mark an endpoint as an endpoint that requires no authentication.\n"
             "\n"
             "Args:\n"
             "    func: The route handler to mark.\n"
             "\n"
             "Returns:\n"
             "    The same handler, with its `__public__` flag set to True.\n")
        .returns(T)
        .define(m);
}
