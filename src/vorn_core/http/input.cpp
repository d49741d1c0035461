// The upload-file type that request models use as a pydantic field type.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// The pydantic 1 hook: a one-item list holding the class's bound validate, so subclasses validate
// into themselves.
nb::object get_validators(Call &call) {
    nb::list validators;
    validators.append(call[0].attr("validate"));
    return validators;
}

// An existing instance of the class passes unchanged. A plain UploadFile is rebuilt as the class
// around the same file object, carrying its filename, size and headers. Any other value raises
// ValueError naming its type.
nb::object validate(Call &call) {
    nb::handle cls = call[0], value = call[1];
    if (nb::isinstance(value, cls))
        return nb::borrow(value);
    if (nb::isinstance(value, module_global(call, "UploadFile")))
        return cls(value.attr("file"), nb::arg("filename") = value.attr("filename"),
                   nb::arg("size") = value.attr("size"), nb::arg("headers") = value.attr("headers"));
    raise_value_error("Expected UploadFile, got " + str(value.type()));
}

// The plain validator of the schema's second choice: the class's own validate.
nb::object validate_upload_file(Call &call) { return call.closure(0).attr("validate")(call[0]); }

// Builds a union of two choices. The first accepts an instance of the class unchanged. The second
// is a chain: the value must be an UploadFile, and then the plain validator converts it. A value
// that is neither fails both choices.
nb::object core_schema_of(Call &call) {
    nb::handle cls = call[0];
    nb::object core = module_global(call, "core_schema");
    // The closure carries the class this hook was called on, so a subclass's schema converts into
    // that subclass, not into InputFile.
    nb::object validator =
        Function("validate_upload_file", {arg("value"), arg("_info")}, validate_upload_file)
            .closure(nb::make_tuple(cls))
            .nested(call.function());

    nb::list steps;
    // This instance check runs before the validator, so validate_upload_file only ever receives an
    // UploadFile.
    steps.append(core.attr("is_instance_schema")(module_global(call, "UploadFile")));
    steps.append(core.attr("with_info_plain_validator_function")(validator));
    nb::list choices;
    choices.append(core.attr("is_instance_schema")(cls));
    choices.append(core.attr("chain_schema")(steps));
    return core.attr("union_schema")(choices);
}

// An uploaded file is binary content in a form part: a string of format binary,
// which is what OpenAPI documents expect for file fields.
nb::object json_schema_of(Call &) {
    // The same schema is returned whatever core schema or handler is passed, since both arguments
    // are ignored.
    nb::dict schema;
    schema["type"] = "string";
    schema["format"] = "binary";
    return schema;
}

}  // namespace

// The imports become module globals, which validate and core_schema_of look up by name each time
// they run.
VORN_MODULE(vorn_core_http_input, "vorn_core.http.input", "HTTP entity classes for Pydantic models.") {
    import_into(m, "typing", {"Any", "Callable", "List"});
    import_into(m, "pydantic", {"GetCoreSchemaHandler", "GetJsonSchemaHandler"});
    import_into(m, "pydantic_core", {"core_schema"});
    import_into(m, "starlette.datastructures", {"UploadFile"});
    nb::object core = m.attr("core_schema");
    nb::object upload_file = m.attr("UploadFile");

    nb::object any = m.attr("Any");
    // Subclassing UploadFile keeps its behaviour. It also means a converted value passes the
    // UploadFile check in the chain on a later validation.
    ClassBuilder(m, "InputFile", upload_file)
        .doc("A version of Starlette's UploadFile that can be used as a Pydantic field type.\n"
             "\n"
             "This allows file uploads to be validated in Pydantic models while preserving\n"
             "all the functionality of Starlette's UploadFile.\n")
        .def(Function("__get_validators__", {arg("cls")}, get_validators)
                 .doc("Return validators for Pydantic v1 compatibility.")
                 .returns(subscript(m.attr("List"), {m.attr("Callable")})),
             As::Class)
        .def(Function("validate", {arg("cls"), arg("value", any)}, validate)
                 .doc("Validate an input value and convert to UploadFile.")
                 .returns(nb::str("InputFile")),
             As::Class)
        .def(Function("__get_pydantic_core_schema__",
                      {arg("cls"), arg("_source_type", any), arg("_handler", m.attr("GetCoreSchemaHandler"))},
                      core_schema_of)
                 .doc("Get Pydantic core schema for Pydantic v2 compatibility.")
                 .returns(any),
             As::Class)
        .def(Function("__get_pydantic_json_schema__",
                      {arg("cls"), arg("_core_schema", core.attr("CoreSchema")),
                       arg("_handler", m.attr("GetJsonSchemaHandler"))},
                      json_schema_of)
                 .doc("Define JSON schema for InputFile type.")
                 .returns(subscript(py::dict, {py::str, any})),
             As::Class)
        .build();
}
