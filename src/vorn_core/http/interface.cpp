// The framework-neutral HTTP plug-in handler: router injection, plug-in
// hand-over, the response wrapper and route descriptions.
#include "toolkit/toolkit.h"
#include "vorn_core/helpers/_field_paths.h"
#include "vorn_core/helpers/_plain_data.h"
#include "vorn_core/helpers/_reply.h"
#include "vorn_core/helpers/_snake_case.h"
#include "vorn_core/http/_class_snapshot.h"

using namespace vorn;

namespace {

// --------------------------------------------------------------- handler contract

nb::object init(Call &call) {
    nb::handle self = call[0];
    self.attr("authentication_schema") = call[2];
    self.attr("base_api_prefix") = call[1];
    return nb::none();
}

// The factory handed to the registry: a new, empty router per injection. The
// class is looked up in the module when the factory runs.
nb::object new_router(Call &call) { return module_global(call, "Router")(); }

nb::object create_injections(Call &call) {
    nb::object factory = Function("new_router", {}, new_router).nested(call.function());
    nb::dict injections;
    injections[module_global(call, "Router")] = factory;
    return injections;
}

nb::object initialize_plugin(Call &call) {
    nb::handle instance = call[1];
    if (instance.is_none())
        return nb::none();
    nb::handle plugin = call[2];
    nb::object name = plugin.attr("name");
    nb::object router = plugin.attr("router");
    instance.attr("handle_routing")(name, router);
    return nb::none();
}

nb::object redirect(Call &call) {
    return module_global(call, "RedirectResponse")(nb::arg("url") = call[1], nb::arg("status_code") = call[2]);
}

// --------------------------------------------------------------- route descriptions

nb::object get_plugin_routes(Call &call) {
    nb::handle self = call[0];
    nb::handle plugin = call[1];
    nb::object router = plugin.attr("router");
    nb::list result;
    if (!truthy(router))
        return result;
    nb::object extractor = self.attr("get_schema_extractor")();
    for (nb::handle route : router.attr("get_routes")()) {
        nb::object method = route[0], path = route[1], handler = route[2];
        nb::dict entry;
        nb::object method_name = method.attr("name");
        entry["method"] = method_name;
        entry["plugin_path"] = path;
        entry["path"] = nb::str(self.attr("base_api_prefix")) + nb::str(plugin.attr("name")) + nb::str(path);
        nb::object doc = handler.attr("__doc__");
        entry["docstring"] = truthy(doc) ? doc : nb::object(nb::str("No description available"));
        entry["parameters"] = extractor.attr("get_route_parameters")(handler);
        std::string verb = str(method_name);
        if (verb == "POST" || verb == "PUT" || verb == "PATCH") {
            nb::object body = extractor.attr("get_request_body")(handler);
            if (truthy(body))
                entry["request_body"] = body;
        }
        entry["response"] = extractor.attr("get_response_schema")(handler);
        result.append(entry);
    }
    return result;
}

// --------------------------------------------------------------- response wrapper

// The globals the wrapper reads at every reply.
GlobalName RedirectResponse_{"RedirectResponse"}, StreamingResponse_{"StreamingResponse"}, Response_{"Response"},
    ApiResponse_{"ApiResponse"}, BaseRequestModel_{"BaseRequestModel"}, to_dict_{"to_dict"},
    convert_keys_{"convert_keys_to_snake_case"}, EnvelopeResponse_{"_EnvelopeResponse"};

// isinstance of the class that the module's global holds at this moment.
bool is_instance_of_global(nb::handle obj, nb::handle globals, GlobalName &name) {
    return nb::isinstance(obj, module_global(globals, name));
}

// The body of a framework response as reply data: parsed JSON when the
// response says it carries JSON and the body parses, else the body as text.
nb::object body_data(nb::handle response) {
    nb::object body = response.attr("body");
    if (!nb::isinstance(body, py::bytes) && !nb::isinstance(body, py::bytearray))
        return body;
    nb::object content_type = response.attr("headers").attr("get")("content-type", "");
    std::string ct = str(nb::str(content_type).attr("lower")());
    if (ct.find("json") != std::string::npos) {
        try {
            return import("json").attr("loads")(body);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
        }
    }
    nb::object charset = attr_or(response, "charset", nb::str("utf-8"));
    return body.attr("decode")(charset, "replace");
}

// A framework response that cannot become an envelope goes out as it is: one
// without a body (a file response), or one whose status forbids a body (the
// server would break the connection on an envelope after a 204 or a 304).
bool cannot_carry_envelope(nb::handle response) {
    if (!has_attr(response, "body"))
        return true;
    nb::object status = response.attr("status_code");
    if (!nb::isinstance<nb::int_>(status))
        return false;
    long code = PyLong_AsLong(status.ptr());
    if (code == -1 && PyErr_Occurred())
        throw nb::python_error();
    return code < 200 || code == 204 || code == 304;
}

nb::object response_fields_of(nb::handle args, nb::handle kwargs, nb::handle globals) {
    nb::object fields = nb::none();
    for (nb::handle value : nb::borrow<nb::tuple>(args))
        if (is_instance_of_global(value, globals, BaseRequestModel_)) {
            fields = value.attr("response_fields");
            break;
        }
    bool found = false;
    for_each_item(kwargs, [&](nb::handle, nb::handle value) {
        if (!found && is_instance_of_global(value, globals, BaseRequestModel_)) {
            fields = value.attr("response_fields");
            found = true;
        }
    });
    return fields;
}

// The package's own envelope as this module's body found it, kept in the
// module as `_own_envelope`.
class_snapshot::Snapshot own_envelope_{"_own_envelope"};

// The reply is rendered in one native pass (reply::render) while the
// module's helpers and envelope are the package's own, unchanged; a host
// that put others in their place, or changed the envelope class in place,
// gets them composed as they are.
bool renders_natively(nb::handle globals, nb::handle to_dict, nb::handle convert, nb::handle envelope_class) {
    return plain_data::is_native_to_dict(to_dict) && snake_case::is_native_key_renaming(convert) &&
           own_envelope_.unchanged(globals, envelope_class);
}

Step wrapper_finish(nb::handle state, nb::handle response) {
    nb::handle args = PyTuple_GetItem(state.ptr(), 0);
    nb::handle kwargs = PyTuple_GetItem(state.ptr(), 1);
    nb::handle globals = PyTuple_GetItem(state.ptr(), 2);
    // A redirect, a stream, or a framework response that cannot carry the
    // envelope goes out as it is.
    if (is_instance_of_global(response, globals, RedirectResponse_) ||
        is_instance_of_global(response, globals, StreamingResponse_))
        return done(nb::borrow(response));
    bool framework_response = is_instance_of_global(response, globals, Response_);
    if (framework_response && cannot_carry_envelope(response))
        return done(nb::borrow(response));

    nb::object status_code = nb::int_(200);
    nb::object data, meta = nb::none();
    if (framework_response) {
        status_code = response.attr("status_code");
        data = body_data(response);
    } else if (is_instance_of_global(response, globals, ApiResponse_)) {
        data = response.attr("data");
        meta = response.attr("meta");
    } else if (nb::isinstance<nb::tuple>(response) && nb::len(response) == 2) {
        nb::tuple pair = nb::borrow<nb::tuple>(response);
        nb::handle first = pair[0];
        if (is_instance_of_global(first, globals, Response_)) {
            // Its body becomes the data; one without a body (a stream, a file) goes out as it is.
            if (!has_attr(first, "body"))
                return done(nb::borrow(first));
            data = body_data(first);
        } else {
            data = nb::borrow(first);
        }
        meta = pair[1];
    } else {
        data = nb::borrow(response);
    }

    nb::object fields = response_fields_of(args, kwargs, globals);
    nb::object to_dict = module_global(globals, to_dict_);
    nb::object convert = module_global(globals, convert_keys_);
    nb::object envelope_class = module_global(globals, ApiResponse_);
    nb::object json_response = module_global(globals, EnvelopeResponse_);
    if (renders_natively(globals, to_dict, convert, envelope_class)) {
        nb::object body = reply::render(to_dict.attr("__globals__"), data, meta, fields, envelope_class);
        if (body.is_valid())
            return done(json_response(nb::arg("content") = body, nb::arg("status_code") = status_code));
    }

    data = to_dict(data);
    data = convert(data);
    // The data is plain here: the client's paths select keys, never attributes.
    if (truthy(fields))
        data = field_paths::filter_keys(data, fields);

    nb::object envelope = envelope_class(nb::arg("data") = data, nb::arg("meta") = meta);
    nb::object content = envelope.attr("model_dump")(nb::arg("mode") = "json");
    return done(json_response(nb::arg("content") = content, nb::arg("status_code") = status_code));
}

Step wrapper_start(Call &call) {
    nb::handle handler = call.closure(0);
    nb::handle globals = call.closure(1);
    nb::handle args = call[0], kwargs = call[1];
    return await_then(call_with(handler, args, kwargs), wrapper_finish,
                      nb::make_tuple(args, kwargs, globals));
}

// The envelope's bytes: the JSON text the framework's JSONResponse renders,
// except that code points UTF-8 cannot carry (lone surrogates, which a
// client's JSON may hold and a store keep) go out as JSON escapes (\ud800),
// so that such data stays readable through the API.
nb::object render(Call &call) {
    if (PyBytes_CheckExact(call[1].ptr()))   // rendered already, by the reply pass
        return nb::borrow(call[1]);
    nb::object text = import("json").attr("dumps")(
        call[1], nb::arg("ensure_ascii") = false, nb::arg("allow_nan") = false, nb::arg("indent") = nb::none(),
        nb::arg("separators") = nb::make_tuple(",", ":"));
    return checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
}

nb::object wrap_response(Call &call) {
    nb::handle handler = call[1];
    nb::object globals = nb::borrow(call.globals());
    nb::object wrapper = Function("wrapper", {varargs("args"), varkw("kwargs")}, wrapper_start)
                             .closure(nb::make_tuple(handler, globals))
                             .nested(call.function());
    return module_global(globals, "wraps")(handler)(wrapper);
}

}  // namespace

VORN_MODULE(vorn_core_http_interface, "vorn_core.http.interface", nullptr) {
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "functools", {"wraps"});
    import_into(m, "typing", {"Any", "Callable", "Coroutine", "Dict", "Type"});
    import_into(m, "starlette.responses", {"JSONResponse", "RedirectResponse", "Response", "StreamingResponse"});
    import_into(m, "vorn_core.api.response", {"ApiResponse"});
    import_into(m, "vorn_core.helpers.json", {"convert_keys_to_snake_case", "filter_json", "to_dict"});
    import_into(m, "vorn_core.http.auth.schema", {"AuthenticationSchema"});
    import_into(m, "vorn_core.http.model", {"BaseRequestModel"});
    import_into(m, "vorn_core.http.router", {"Router"});
    import_into(m, "vorn_core.http.schema", {"SchemaExtractor"});
    import_into(m, "vorn_core.plugin.handler", {"PluginHandler"});
    import_into(m, "vorn_core.plugin.plugin", {"Plugin"});
    nb::object ABC = m.attr("ABC");
    nb::object PluginHandler = m.attr("PluginHandler");

    using py::str;
    nb::object Any = m.attr("Any");
    nb::object Dict = m.attr("Dict");
    nb::object schema = m.attr("AuthenticationSchema");
    nb::object plugin = m.attr("Plugin");
    nb::object forward = nb::str("HttpInterface");
    nb::object handler_type = callable_of(Any);
    nb::object endpoint_type = callable_of(
        {py::tuple, py::dict}, subscript(m.attr("Coroutine"), {Any, Any, m.attr("ApiResponse")}));
    nb::object routes_type = subscript(py::list, {subscript(Dict, {str, Any})});

    ClassBuilder(m, "HttpInterface", nb::make_tuple(PluginHandler, ABC))
        .doc("Base interface for HTTP server implementations.")
        .field("base_api_prefix", str)
        .field("authentication_schema", schema)
        .def(Function("__init__",
                      {arg("self"), arg_default("base_api_prefix", nb::str("/api"), str),
                       arg_default("authentication_schema", nb::none(), schema)},
                      init)
                 .returns(nb::none()))
        .def(Function("create_injections", {arg("cls"), arg("instance", forward)}, create_injections)
                 .returns(subscript(Dict, {m.attr("Type"), Any})),
             As::Class)
        .def(Function("initialize_plugin", {arg("cls"), arg("instance", forward), arg("plugin", plugin)},
                      initialize_plugin)
                 .returns(nb::none()),
             As::Class)
        .def(Function("get_schema_extractor", {arg("self")}, nothing).returns(m.attr("SchemaExtractor")),
             As::Abstract)
        .def(Function("handle_routing", {arg("self"), arg("prefix", str), arg("router", m.attr("Router"))},
                      nothing),
             As::Abstract)
        .def(Function("redirect",
                      {arg("self"), arg("url", str), arg_default("status_code", nb::int_(302), py::int_)},
                      redirect)
                 .returns(m.attr("RedirectResponse")))
        .def(Function("get_plugin_routes", {arg("self"), arg("plugin", plugin)}, get_plugin_routes)
                 .returns(routes_type))
        .def(Function("_wrap_response", {arg("self"), arg("handler", handler_type)}, wrap_response)
                 .returns(endpoint_type))
        .build();

    ClassBuilder(m, "_EnvelopeResponse", nb::make_tuple(m.attr("JSONResponse")))
        .doc("The JSON response that the response wrapper answers with.")
        .def(Function("render", {arg("self"), arg("content", Any)}, render).returns(py::bytes))
        .build();
    // The one pass stands in for the envelope's call and for how the composed
    // path dumps it.
    own_envelope_.keep(m, m.attr("ApiResponse"), {"model_dump", "__pydantic_serializer__"});
}
