// A plug-in's route table: path to HTTP method to handler, filled by decorators.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// Gives each router its own empty route table, keyed by path and then by HTTP method; the other
// methods read _routes and rely on this having run first.
nb::object router_init(Call &call) {
    call[0].attr("_routes") = nb::dict();
    return nb::none();
}

nb::object add_route(Call &call) {
    nb::handle method = call[1], path = call[2], handler = call[3];
    nb::object routes = call[0].attr("_routes");
    // A path seen for the first time gets its own method table and a known path keeps its table,
    // so registering GET and then POST for "/items" gives {"/items": {GET: h1, POST: h2}}.
    if (!contains(routes, path))
        routes[path] = nb::dict();
    // Assigning by method means a second handler for the same path and method overwrites the first
    // without any error.
    routes[path][method] = handler;
    return nb::none();
}

// The decorator that `route` gives: registers the handler under each method
// through the router's own `add_route`, then hands the handler back unchanged.
nb::object apply_route(Call &call) {
    // The closure holds the router, the path and the method list packed by route, in that order.
    nb::handle router = call.closure(0), path = call.closure(1), methods = call.closure(2);
    nb::handle handler = call[0];
    // Looked up on the router at call time, so a subclass's add_route receives every registration
    // made through route and the verb decorators.
    nb::object add = router.attr("add_route");
    for (nb::handle method : methods)
        add(method, path, handler);
    // Handing back the same object keeps the decorated function usable under its own name.
    return nb::borrow(handler);
}

nb::object route(Call &call) {
    // A single HttpMethod member is wrapped in a one-item list so the decorator can always
    // iterate; a list is kept as given, and an empty list registers nothing.
    nb::object methods = nb::borrow(call[2]);
    if (nb::isinstance(methods, module_global(call, "HttpMethod"))) {
        nb::list one;
        one.append(methods);
        methods = one;
    }
    // The decorator's declared types are those of route's declared result.
    nb::object declared = call.function().attr("__annotations__")["return"].attr("__args__");
    // The two arguments of route's declared result are the handler type and the wrapped result
    // type; the decorator takes the first as its parameter annotation and the second as its
    // return, while the closure carries the router, path and methods on to apply_route.
    return Function("decorator", {arg("handler", declared[0])}, apply_route)
        .returns(declared[1])
        .closure(nb::make_tuple(call[0], call[1], methods))
        .nested(call.function());
}

// get, post, put, patch and delete: `route` for the member named like the operation.
nb::object verb(Call &call) {
    // The closure holds the upper-case member name, e.g. "PATCH", which indexes HttpMethod by
    // name; the call then goes through the router's own route, so an override of route applies
    // here too.
    nb::object member = module_global(call, "HttpMethod")[call.closure(0)];
    return call[0].attr("route")(call[1], member);
}

nb::object get_routes(Call &call) {
    nb::list result;
    nb::object routes = call[0].attr("_routes");
    // Triples come path by path in the order paths were first added, and within a path in the
    // order its methods were first added, e.g. [(GET, "/items", h1), (POST, "/items", h2)].
    for (nb::handle path : routes) {
        nb::object methods = routes[path];
        for (nb::handle item : methods.attr("items")())
            result.append(nb::make_tuple(item[0], path, item[1]));
    }
    return result;
}

}  // namespace

VORN_MODULE(vorn_core_http_router, "vorn_core.http.router", "Router handler for plugin routes.") {
    // ApiResponse is used only to build the annotation of the wrapped handler below.
    import_into(m, "vorn_core.api.response", {"ApiResponse"});
    nb::object api_response = m.attr("ApiResponse");

    nb::object typing = import("typing");
    nb::object any = typing.attr("Any");

    ClassBuilder method(m, "HttpMethod", import_from("enum", "Enum"));
    method.doc("HTTP methods supported by the router.");
    // Members get the values 1 to 7 in the listed order, GET being 1 and OPTIONS 7; HEAD and
    // OPTIONS get no shortcut decorator below and are registered through route.
    int value = 1;
    for (const char *name : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"})
        method.attr(name, nb::int_(value++));
    nb::object http_method = method.build();

    // T is stored in the module so that RouteHandler[T] and ApiResponse[T, Any] below share the
    // same type variable.
    nb::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;
    nb::object route_handler = callable_of(T);
    m.attr("RouteHandler") = route_handler;
    nb::object handler_any = subscript(route_handler, {any});
    // Routes describes the shape of the _routes table: a path string mapped to a dictionary from
    // HttpMethod to handler.
    nb::object routes = subscript(
        typing.attr("Dict"), {py::str, subscript(typing.attr("Dict"), {http_method, handler_any})});
    m.attr("Routes") = routes;

    nb::object handler_t = subscript(route_handler, {T});
    nb::object wrapped = subscript(route_handler, {subscript(api_response, {T, any})});
    nb::object decorator = callable_of({handler_t}, wrapped);
    // The methods parameter accepts one member or a list of members, matching the wrapping done in
    // route.
    nb::object methods = subscript(typing.attr("Union"),
                                   {http_method, subscript(typing.attr("List"), {http_method})});
    nb::object triples = subscript(
        typing.attr("List"), {subscript(typing.attr("Tuple"), {http_method, py::str, handler_any})});

    ClassBuilder router(m, "Router");
    router.doc("Handler for plugin routes with support for all HTTP methods.")
        .def(Function("__init__", {arg("self")}, router_init).doc("Initialize an empty route table.").returns(nb::none()))
        .def(Function("add_route",
                      {arg("self"), arg("method", http_method), arg("path", py::str), arg("handler", handler_t)},
                      add_route)
                 .doc("Register a handler for a path and an HTTP method.\n"
                      "\n"
                      "A later handler for the same path and method replaces the earlier one.\n")
                 .returns(nb::none()))
        .def(Function("route", {arg("self"), arg("path", py::str), arg("methods", methods)}, route)
                 .doc("Decorator that registers a handler for a path under one or more HTTP methods.\n"
                      "\n"
                      "The decorated handler is returned unchanged.\n")
                 .returns(decorator));
    // Each verb has a lower-case Python name that is turned to upper case for the docstring and
    // the closure, e.g. "delete" becomes "DELETE"; the arithmetic conversion holds only for the
    // letters a to z, which are all these names contain.
    for (const char *name : {"get", "post", "put", "patch", "delete"}) {
        std::string upper(name);
        for (char &c : upper)
            c = (char) (c - 'a' + 'A');
        router.def(Function(name, {arg("self"), arg("path", py::str)}, verb)
                       .doc("Decorator that registers a " + upper + " handler for a path.")
                       .returns(decorator)
                       .closure(nb::make_tuple(nb::str(upper.c_str()))));
    }
    router.def(Function("get_routes", {arg("self")}, get_routes)
                   .doc("All registered routes as (method, path, handler) triples, in registration order.")
                   .returns(triples));
    router.build();
}
