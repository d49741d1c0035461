// The schema extractor of the FastAPI binding: data classes through a pydantic model
// made for them, and the constraints of FastAPI's query and path declarations.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object get_type_schema(Call &call) {
    nb::handle self = call[0];
    nb::object type_ = nb::borrow(call[1]);
    if (!has_attr(type_, "model_json_schema") && has_attr(type_, "__dataclass_fields__")) {
        // Every field becomes required, whatever default the data class gives it.
        nb::dict fields;
        for (nb::handle field : type_.attr("__dataclass_fields__").attr("values")())
            fields[field.attr("name")] = nb::make_tuple(field.attr("type"), nb::ellipsis());
        type_ = module_global(call, "create_model")(type_.attr("__name__"), **fields);
    }
    // A model (the one just made included) is described as the common mapping
    // describes models; everything else goes the common way, whose recursive
    // calls come back here.
    return module_global(call, "BaseSchemaExtractor").attr("get_type_schema")(self, type_);
}

struct Row {
    const char *attribute;
    const char *key;
    // The name under which pydantic keeps the constraint in the declaration's metadata.
    const char *metadata_name;
};

constexpr Row rows[] = {
    {"gt", "exclusiveMinimum", "gt"},     {"ge", "minimum", "ge"},
    {"lt", "exclusiveMaximum", "lt"},     {"le", "maximum", "le"},
    {"min_length", "minLength", "min_length"}, {"max_length", "maxLength", "max_length"},
    {"regex", "pattern", "pattern"},      {"min_items", "minItems", nullptr},
    {"max_items", "maxItems", nullptr},   {"enum_values", "enum", nullptr},
};

nb::object attribute_or_none(nb::handle obj, const char *name) { return attr_or(obj, name, Py_None); }

// Declarations of pydantic 2 keep their constraints in `metadata` rather than
// as attributes of their own; the first metadata entry that carries one counts.
nb::object from_metadata(nb::handle declaration, const char *name) {
    if (!name || !has_attr(declaration, "metadata"))
        return nb::none();
    for (nb::handle entry : declaration.attr("metadata")) {
        nb::object value = attribute_or_none(entry, name);
        if (!value.is_none())
            return value;
    }
    return nb::none();
}

nb::object get_param_constraints(Call &call) {
    nb::dict constraints;
    nb::handle param = call[1];
    nb::object declaration = param.attr("default");
    nb::object empty = module_global(call, "Parameter").attr("empty");
    if (declaration.equal(empty))
        return constraints;
    nb::object params = module_global(call, "params");
    bool is_query = nb::isinstance(declaration, params.attr("Query"));
    if (!is_query && !nb::isinstance(declaration, params.attr("Path")))
        return constraints;

    for (const Row &row : rows) {
        nb::object value = attribute_or_none(param.attr("default"), row.attribute);
        bool own = !value.is_none();
        if (!own)
            value = from_metadata(param.attr("default"), row.metadata_name);
        if (value.is_none())
            continue;
        std::string key = row.key;
        if (key == "pattern") {
            // A compiled expression gives its source text; metadata may hold the text itself.
            if (own || has_attr(value, "pattern"))
                value = value.attr("pattern");
        } else if (key == "enum") {
            value = nb::list(value);
        }
        constraints[row.key] = value;
    }

    if (is_query) {
        constraints["in"] = "query";
        constraints["default"] = declaration.attr("default");
    } else {
        constraints["in"] = "path";
        constraints["required"] = true;
    }
    constraints["description"] = declaration.attr("description");
    return constraints;
}

}  // namespace

VORN_MODULE(vorn_core_http_fastapi_schema, "vorn_core.http.fastapi_schema",
            "FastAPI-specific schema extraction implementation.") {
    import_into(m, "inspect", {"Parameter"});
    import_into(m, "typing", {"Any", "Dict", "Type"});
    import_into(m, "fastapi", {"params"});
    import_into(m, "pydantic", {"create_model"});
    import_into(m, "vorn_core.http.schema", {"BaseSchemaExtractor"});
    nb::object parameter = m.attr("Parameter");
    nb::object base = m.attr("BaseSchemaExtractor");

    nb::object json_schema = subscript(m.attr("Dict"), {py::str, m.attr("Any")});
    ClassBuilder(m, "FastApiSchemaExtractor", base)
        .doc("FastAPI-specific schema extractor implementation.")
        .def(Function("get_type_schema", {arg("self"), arg("type_", m.attr("Type"))}, get_type_schema)
                 .doc("Convert a type to its JSON Schema; data classes are described through a pydantic\n"
                      "model made for them, in which every field is required.\n")
                 .returns(json_schema))
        .def(Function("get_param_constraints", {arg("self"), arg("param", parameter)}, get_param_constraints)
                 .doc("Constraints, location and description of a FastAPI query or path declaration.")
                 .returns(json_schema))
        .build();
}
