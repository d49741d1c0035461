// The FastAPI binding: publishes the routes of HTTP plug-ins on the host's
// application, with the request dependencies that feed the wrapped handlers.
#include "toolkit/toolkit.h"
#include "vorn_core/http/_class_snapshot.h"

#include <algorithm>
#include <string>

using namespace vorn;

namespace {

// Header bytes are read in place through the C API: every request runs these.
nb::object latin1(nb::handle raw) {
    if (nb::isinstance<nb::bytes>(raw))
        return checked(PyUnicode_DecodeLatin1(PyBytes_AsString(raw.ptr()), PyBytes_Size(raw.ptr()), nullptr));
    return raw.attr("decode")("latin-1");
}

// Header name -> keyword of the header model: lower case, "-" becomes "_".
nb::object header_keyword(nb::handle raw) {
    if (nb::isinstance<nb::bytes>(raw)) {
        const char *s = PyBytes_AsString(raw.ptr());
        size_t n = (size_t) PyBytes_Size(raw.ptr());
        if (scan_ascii(s, n).ascii) {
            std::string out(s, n);
            ascii_lower(out);
            std::replace(out.begin(), out.end(), '-', '_');
            return checked(PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t) out.size()));
        }
    }
    return latin1(raw).attr("lower")().attr("replace")("-", "_");
}

// The request's headers by their decoded names, one entry per name (the
// last occurrence wins).
nb::dict header_map(nb::handle request) {
    nb::dict out;
    nb::object raw = request.attr("scope")["headers"];
    for (nb::handle item : raw) {
        nb::object name = item[0], value = item[1];
        out[latin1(name)] = latin1(value);
    }
    return out;
}

// The package's own header model as this module's body found it, kept in the
// module as `_own_header_model` with its field names. That class ignores
// every keyword but its fields, so while the global `ExposedDefaultHeaders`
// is that class, unchanged, it is given only the headers it has fields for.
// Any other value (a host's model, a subclass, a factory, the class changed
// in place) is given every header.
class_snapshot::Snapshot own_header_model_{"_own_header_model"};
GlobalName header_model_{"ExposedDefaultHeaders"};

// Whether the keyword of the header name `raw` is one of `fields`. An ASCII
// name is compared in place, folded as header_keyword folds it.
bool is_read(nb::handle raw, nb::handle fields) {
    if (nb::isinstance<nb::bytes>(raw)) {
        const char *name = PyBytes_AsString(raw.ptr());
        size_t size = (size_t) PyBytes_Size(raw.ptr());
        if (scan_ascii(name, size).ascii) {
            for (nb::handle field : fields) {
                Py_ssize_t length;
                const char *text = PyUnicode_AsUTF8AndSize(field.ptr(), &length);
                if (!text)
                    throw nb::python_error();
                if ((size_t) length != size)
                    continue;
                size_t i = 0;
                for (; i < size; ++i) {
                    char c = name[i] >= 'A' && name[i] <= 'Z' ? (char) (name[i] - 'A' + 'a') : name[i];
                    if ((c == '-' ? '_' : c) != text[i])
                        break;
                }
                if (i == size)
                    return true;
            }
            return false;
        }
    }
    return contains(fields, header_keyword(raw));
}

// --------------------------------------------------------------- request dependencies

// The raw headers' class, read at every request as the header model is.
GlobalName http_headers_{"HttpHeaders"};

Step convert_raw_headers(Call &call) {
    nb::dict headers = header_map(call[0]);
    return done(module_global(call, http_headers_)(headers));
}

// First the header map (each name once, at its first place, with its last
// value), then the keywords: names that meet in one keyword keep the later
// entry. For the package's own model only the headers it has fields for
// are decoded: it would ignore the others.
Step convert_headers(Call &call) {
    nb::object cls = module_global(call, header_model_);
    // The field names to filter the headers by; invalid when `cls` gets them all.
    nb::object fields = own_header_model_.find(call.globals(), cls);
    nb::dict by_name;
    for (nb::handle item : call[0].attr("scope")["headers"]) {
        nb::object name = item[0];
        if (!fields.is_valid() || is_read(name, fields))
            by_name[name] = latin1(item[1]);
    }
    nb::dict headers;
    for (auto [name, value] : by_name)
        headers[header_keyword(name)] = value;
    return done(call_with(cls, nb::tuple(), headers));
}

Step authenticate(Call &call) {
    nb::handle interface = call.closure(0);
    interface.attr("authentication_schema").attr("verify_authenticated")(nb::arg("headers") = call[0]);
    return done(nb::none());
}

[[noreturn]] void raise_validation(nb::list errors, nb::handle body, nb::handle cause) {
    nb::object error_type = import_from("fastapi.exceptions", "RequestValidationError");
    raise_instance(error_type(errors, nb::arg("body") = body), cause);
}

nb::dict error_entry(const char *type, nb::handle loc, const char *msg, nb::handle input) {
    nb::dict e;
    e["type"] = type;
    e["loc"] = loc;
    e["msg"] = msg;
    e["input"] = input;
    return e;
}

// Builds the model from the request's data; what the model rejects is the
// client's mistake and answers 422 in FastAPI's own error shape.
nb::object build_model(nb::handle cls, nb::handle data) {
    try {
        if (nb::isinstance<nb::dict>(data)) {
            return call_with(cls, nb::tuple(), data);
        }
        return cls.attr("model_validate")(data);
    } catch (nb::python_error &e) {
        if (!e.matches(import_from("pydantic", "ValidationError")))
            throw;
        nb::list errors;
        nb::object body_loc = nb::make_tuple("body");
        for (nb::handle err : e.value().attr("errors")(nb::arg("include_url") = false)) {
            nb::dict entry = nb::borrow<nb::dict>(err);
            entry["loc"] = body_loc + nb::tuple(entry["loc"]);
            errors.append(entry);
        }
        raise_validation(errors, data, e.value());
    }
}

// Whether a model field takes several values (a list, set, tuple or other
// collection, optional or not), so that a form field given once fills it with
// a one-item list. The typing helpers are looked up once per form.
struct ManyValues {
    nb::object fields, get_origin, get_args, union_type, typing_union, abc;

    explicit ManyValues(nb::handle cls) : fields(cls.attr("model_fields")) {}

    bool collection(nb::handle type) {
        for (nb::handle many : {py::list, py::set, py::frozenset, py::tuple})
            if (type.is(many))
                return true;
        for (const char *name : {"Sequence", "MutableSequence", "Set", "MutableSet", "Iterable", "Collection"})
            if (type.is(abc.attr(name)))
                return true;
        return false;
    }

    bool accepts(nb::handle name) {
        nb::object field = fields.attr("get")(name);
        if (field.is_none())
            return false;
        if (!get_origin.is_valid()) {
            nb::object typing = import("typing");
            get_origin = typing.attr("get_origin");
            get_args = typing.attr("get_args");
            typing_union = typing.attr("Union");
            union_type = import_from("types", "UnionType");
            abc = import("collections.abc");
        }
        nb::object annotation = field.attr("annotation");
        nb::object origin = get_origin(annotation);
        if (!origin.is(typing_union) && !origin.is(union_type))
            return collection(origin.is_none() ? annotation : origin);
        for (nb::handle choice : get_args(annotation)) {
            nb::object o = get_origin(choice);
            if (collection(o.is_none() ? choice : nb::handle(o)))
                return true;
        }
        return false;
    }
};

Step form_received(nb::handle state, nb::handle form) {
    nb::handle cls = PyTuple_GetItem(state.ptr(), 0);
    // The form's files close when the request is over, as FastAPI closes those of
    // the forms it reads itself (through the exit stack it keeps in the scope).
    nb::handle request = PyTuple_GetItem(state.ptr(), 1);
    nb::object files_stack = request.attr("scope").attr("get")("fastapi_middleware_astack");
    if (!files_stack.is_none())
        files_stack.attr("push_async_callback")(form.attr("close"));
    nb::dict data;
    ManyValues many(cls);
    for (nb::handle key : form.attr("keys")()) {
        nb::object values = form.attr("getlist")(key);
        if (nb::len(values) > 1 || many.accepts(key))
            data[key] = values;
        else
            data[key] = values[0];
    }
    return done(build_model(cls, data));
}

Step body_received(nb::handle state, nb::handle body) {
    nb::handle cls = PyTuple_GetItem(state.ptr(), 0);
    if (nb::isinstance(body, py::bytes) && nb::len(body) == 0) {
        nb::list errors;
        errors.append(error_entry("missing", nb::make_tuple("body"), "Field required", nb::none()));
        raise_validation(errors, nb::none(), nb::handle());
    }
    nb::object data;
    try {
        data = import("json").attr("loads")(body);
    } catch (nb::python_error &e) {
        // Nesting deeper than the decoder can follow is malformed input too.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        nb::object err = nb::borrow(e.value());
        nb::list errors;
        nb::dict ctx;
        if (has_attr(err, "pos") && has_attr(err, "msg")) {
            ctx["error"] = err.attr("msg");
            errors.append(error_entry("json_invalid", nb::make_tuple("body", err.attr("pos")), "JSON decode error",
                                      nb::dict()));
        } else {
            ctx["error"] = nb::str(err);
            errors.append(error_entry("json_invalid", nb::make_tuple("body"), "JSON decode error", nb::dict()));
        }
        nb::borrow<nb::dict>(errors[0])["ctx"] = ctx;
        raise_validation(errors, body, err);
    }
    return done(build_model(cls, data));
}

// A client that goes away before its body has arrived gets what FastAPI
// answers when it cannot read a body: a 400, nothing left for the server
// to log as an error.
Step body_unread(nb::handle, nb::python_error &error) {
    if (!error.matches(import_from("starlette.requests", "ClientDisconnect")))
        throw error;
    nb::object http_exception = import_from("fastapi", "HTTPException");
    raise_instance(http_exception(nb::arg("status_code") = 400,
                                  nb::arg("detail") = "There was an error parsing the body"),
                   error.value());
}

Step dependency(Call &call) {
    nb::handle request = call[0];
    nb::object content_type = request.attr("headers").attr("get")("content-type");
    std::string ct = content_type.is_none() ? std::string() : str(content_type);
    ascii_lower(ct);
    nb::object state = nb::make_tuple(call.closure(0), request);
    if (ct.find("multipart/form-data") != std::string::npos ||
        ct.find("application/x-www-form-urlencoded") != std::string::npos)
        return await_then(request.attr("form")(), form_received, state, body_unread);
    return await_then(request.attr("body")(), body_received, state, body_unread);
}

nb::object create_dependency_body(Call &call) {
    return Function("dependency", {arg("request", module_global(call, "Request"))}, dependency)
        .closure(nb::make_tuple(call[0]))
        .nested(call.function());
}

// --------------------------------------------------------------- FastApiHttpInterface

nb::object init(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")(call[2], call[3]);
    self.attr("_app") = call[1];
    self.attr("_schema_extractor") = module_global(call, "FastApiSchemaExtractor")();
    return nb::none();
}

nb::object create_response_model(Call &call) {
    nb::handle hint = call[1];
    try {
        if (!truthy(hint))
            return nb::none();
        nb::object args = module_global(call, "get_args")(hint);
        nb::object api_response = module_global(call, "ApiResponse");
        if (module_global(call, "get_origin")(hint).is(py::tuple) && nb::len(args) == 2)
            return subscript(api_response, {args[0], args[1]});
        return subscript(api_response, {hint, module_global(call, "Any")});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_warning("Error creating response model: " + str(e.value()) + ". Disabling response model.");
        return nb::none();
    }
}

nb::object get_schema_extractor(Call &call) { return call[0].attr("_schema_extractor"); }

nb::object handle_routing(Call &call) {
    nb::handle self = call[0], prefix = call[1], router = call[2];
    nb::object app = self.attr("_app");
    nb::object tag = prefix.attr("strip")("/").attr("title")();
    nb::object tags = truthy(tag) ? [&] { nb::list l; l.append(tag); return nb::object(l); }() : nb::none();

    nb::object Depends = module_global(call, "Depends");
    nb::object Annotated = module_global(call, "Annotated");
    nb::object Request = module_global(call, "Request");
    nb::object header_model = module_global(call, header_model_);
    nb::object http_headers = module_global(call, http_headers_);
    nb::handle routing = call.function();
    nb::object create_body = Function("_create_dependency_body", {arg("cls")}, create_dependency_body)
                                 .nested(routing);
    nb::object raw_headers = Function("convert_raw_headers", {arg("request", Request)}, convert_raw_headers)
                                 .returns(http_headers)
                                 .nested(routing);
    nb::object headers = Function("convert_headers", {arg("request", Request)}, convert_headers)
                             .returns(header_model)
                             .nested(routing);
    nb::object auth = Function("authenticate", {arg_default("headers", Depends(raw_headers), http_headers)},
                               authenticate)
                          .returns(nb::none())
                          .closure(nb::make_tuple(self))
                          .nested(routing);

    nb::object inspect = module_global(call, "inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object BaseModel = module_global(call, "BaseModel");
    for (nb::handle route : router.attr("get_routes")()) {
        nb::object method = route[0], path = route[1], handler = route[2];
        nb::object base = self.attr("base_api_prefix");
        log_info("Creating endpoint " + str(method) + " " + str(base) + str(prefix) + str(path));
        nb::object url = base + nb::borrow(prefix) + path;
        nb::object register_route = app.attr(nb::str(method.attr("name")).attr("lower")());

        nb::object return_type = module_global(call, "get_type_hints")(handler).attr("get")("return");
        nb::list dependencies;
        nb::object response_model = self.attr("_create_response_model")(return_type);
        dependencies.append(Depends(headers));
        if (truthy(self.attr("authentication_schema")) && !truthy(attr_or(handler, "__public__", Py_False)))
            dependencies.append(Depends(auth));

        nb::object updated_handler = self.attr("_wrap_response")(handler);
        nb::object signature = inspect.attr("signature")(handler);
        nb::list parameters;
        for (nb::handle p : signature.attr("parameters").attr("values")()) {
            nb::object annotation = p.attr("annotation");
            nb::object dependency;
            if (annotation.is(header_model)) {
                dependency = headers;
            } else if (is_subclass_of(annotation, BaseModel)) {
                dependency = create_body(annotation);
            }
            if (!dependency.is_valid()) {
                parameters.append(p);
                continue;
            }
            nb::object annotated = subscript(Annotated, {annotation, Depends(dependency)});
            parameters.append(Parameter(p.attr("name"), p.attr("kind"), nb::arg("annotation") = annotated));
        }
        updated_handler.attr("__signature__") = signature.attr("replace")(nb::arg("parameters") = parameters);

        nb::dict responses, ok;
        ok["model"] = response_model;
        responses[nb::int_(200)] = ok;
        register_route(url, nb::arg("responses") = responses, nb::arg("response_model_exclude_none") = true,
                       nb::arg("dependencies") = dependencies, nb::arg("tags") = tags,
                       nb::arg("response_model") = nb::none())(updated_handler);
    }
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_http_fastapi, "vorn_core.http.fastapi", "FastAPI HTTP interface.") {
    m.attr("inspect") = import("inspect");
    m.attr("logging") = import("logging");
    import_into(m, "typing", {"Annotated", "Any", "get_args", "get_origin", "get_type_hints"});
    import_into(m, "fastapi", {"Depends", "FastAPI", "Request"});
    import_into(m, "pydantic", {"BaseModel"});
    import_into(m, "vorn_core.api.response", {"ApiResponse"});
    import_into(m, "vorn_core.http.auth.schema", {"AuthenticationSchema"});
    import_into(m, "vorn_core.http.fastapi_schema", {"FastApiSchemaExtractor"});
    import_into(m, "vorn_core.http.header", {"ExposedDefaultHeaders", "HttpHeaders"});
    import_into(m, "vorn_core.http.interface", {"HttpInterface", "SchemaExtractor"});
    import_into(m, "vorn_core.http.router", {"Router"});
    nb::object header_model = m.attr("ExposedDefaultHeaders");
    own_header_model_.keep(m, header_model, {}, py::tuple(header_model.attr("model_fields")));
    nb::object HttpInterface = m.attr("HttpInterface");

    using py::str;
    ClassBuilder(m, "FastApiHttpInterface", HttpInterface)
        .doc("FastAPI HTTP interface.")
        .field("_app", m.attr("FastAPI"))
        .field("_schema_extractor", m.attr("FastApiSchemaExtractor"))
        .def(Function("__init__",
                      {arg("self"), arg("app", m.attr("FastAPI")), arg_default("base_api_prefix", nb::str("/api"), str),
                       arg_default("authentication_schema", nb::none(), m.attr("AuthenticationSchema"))},
                      init)
                 .doc("Constructor.")
                 .returns(nb::none()))
        .def(Function("_create_response_model", {arg("self"), arg("return_type_hints")}, create_response_model)
                 .doc("Create a response model from return type hints."))
        .def(Function("handle_routing", {arg("self"), arg("prefix", str), arg("router", m.attr("Router"))},
                      handle_routing)
                 .doc("Register routes with the FastAPI app."))
        .def(Function("get_schema_extractor", {arg("self")}, get_schema_extractor)
                 .doc("Get the schema extractor for this interface.")
                 .returns(m.attr("SchemaExtractor")))
        .build();
}
