// JSON Schema descriptions of route handlers: their parameters, request body and answer.
//
// Every call from one operation to another goes through the extractor object, so a
// subclass that overrides an operation changes it everywhere, recursion included.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// Builds a fresh one-entry schema such as {"type": "integer"}; callers extend the returned
// dictionary, so it is never shared between them.
nb::dict type_entry(const char *type) {
    nb::dict schema;
    schema["type"] = type;
    return schema;
}

// The table of plain types. Its schemas are made anew on every call, so no
// caller ever shares a dictionary with another.
nb::object table_schema(nb::handle type_) {
    // Ordinary dictionary lookup: hash first (an unhashable annotation raises
    // TypeError), then equality against each key.
    nb::dict table;
    // The keys are the type objects themselves, numbered 0 to 5 in this order, and the switch
    // below maps each number to a JSON type name; a subclass of str, for instance, is a different
    // key and falls to "any".
    int i = 0;
    for (nb::handle key : {py::str, py::int_, py::float_, py::bool_, py::list, py::dict})
        table[key] = nb::int_(i++);
    // A miss, which covers typing.Any and aliases left over by get_type_schema such as Dict[str,
    // int], gives {"type": "any"}.
    nb::object found = dict_get(table, type_);
    if (!found.is_valid())
        return type_entry("any");
    switch (nb::cast<int>(found)) {
    case 0: return type_entry("string");
    case 1: return type_entry("integer");
    case 2: return type_entry("number");
    case 3: return type_entry("boolean");
    // A bare list gives {"type": "array", "items": {"type": "any"}}, since no element type is
    // known here.
    case 4: {
        nb::dict schema = type_entry("array");
        schema["items"] = type_entry("any");
        return schema;
    }
    // Only dict reaches this branch, as number 5.
    default: return type_entry("object");
    }
}

bool has_key(nb::handle mapping, nb::handle key) { return contains(mapping, key); }
bool has_key(nb::handle mapping, const char *key) { return contains(mapping, nb::str(key)); }

nb::object get_type_schema(Call &call) {
    RecursionGuard guard(" while describing a type");
    nb::handle self = call[0], type_ = call[1];

    // This check comes first: anything offering model_json_schema, a pydantic model for instance,
    // supplies its own schema, which gets a type beside each reference, in place, before it is
    // returned.
    if (has_attr(type_, "model_json_schema")) {
        nb::object schema = type_.attr("model_json_schema")();
        self.attr("_add_types_to_refs")(schema);
        return schema;
    }

    // Data class fields come from get_type_hints, so string annotations are resolved; each field
    // type is described through self, giving {"type": "object", "properties": {...}} with no list
    // of required fields.
    if (truthy(module_global(call, "is_dataclass")(type_))) {
        nb::object fields = module_global(call, "get_type_hints")(type_);
        nb::dict properties;
        nb::object describe = self.attr("get_type_schema");
        for (nb::handle item : fields.attr("items")())
            properties[item[0]] = describe(item[1]);
        nb::dict schema = type_entry("object");
        schema["properties"] = properties;
        return schema;
    }

    // get_origin gives None for plain classes, which go straight to the table.
    nb::object origin = module_global(call, "get_origin")(type_);
    if (!origin.is_none()) {
        nb::object args = module_global(call, "get_args")(type_);
        // List[int] has origin list and args (int,), giving {"type": "array", "items": {"type":
        // "integer"}}; an unparameterised List has empty args and its items are described as Any.
        if (origin.equal(py::list) || origin.equal(module_global(call, "List"))) {
            nb::object item_type = nb::len(args) > 0 ? nb::object(args[0]) : module_global(call, "Any");
            nb::dict schema = type_entry("array");
            schema["items"] = self.attr("get_type_schema")(item_type);
            return schema;
        }
        // Only the two-member form with None second matches: Optional[str], which is Union[str,
        // None], is described as str, while Union[None, str] or a three-member union falls to the
        // table and becomes "any".
        if (origin.is(module_global(call, "Union")) && nb::len(args) == 2 && args[1].is(py::none_type))
            return self.attr("get_type_schema")(args[0]);
    }

    return table_schema(type_);
}

// Gives a reference without a type the type of its target: text for an
// enumeration, object otherwise.
void type_reference(nb::handle self, nb::handle schema, nb::handle root) {
    // A schema that already has a type is left alone, so a second pass over the same dictionary
    // changes nothing.
    if (has_key(schema, "$ref") && !has_key(schema, "type")) {
        nb::object ref_path = schema["$ref"];
        // Whether the target is an enumeration is decided through self._is_enum_ref against the
        // root schema, not the nested dictionary, because references are written from the top.
        bool is_enum = truthy(self.attr("_is_enum_ref")(root, ref_path));
        schema["type"] = is_enum ? "string" : "object";
    }
}

nb::object add_types_to_refs(Call &call) {
    nb::handle self = call[0], schema = call[1];
    // Anything other than a dictionary is ignored, so callers can pass any value found in a schema
    // without checking it first.
    if (!is_dict(schema))
        return nb::none();
    RecursionGuard guard(" while typing schema references");
    // On the outermost call no root is given and the schema itself becomes the root; each
    // recursive call passes that root down unchanged.
    nb::handle root = call[2].is_none() ? schema : call[2];

    type_reference(self, schema, root);
    // items gets its type here and is visited again when the loop below recurses into it; the
    // second visit finds the type already set and changes nothing.
    if (has_key(schema, "items")) {
        nb::object items = schema["items"];
        if (is_dict(items))
            type_reference(self, items, root);
    }

    // Values are copied to a list after this dictionary's own type was added; nested dictionaries
    // and dictionaries inside lists are each visited, and all other values are skipped.
    nb::list values = nb::list(schema.attr("values")());
    nb::object recurse = self.attr("_add_types_to_refs");
    for (nb::handle value : values) {
        if (is_dict(value)) {
            recurse(value, root);
        } else if (is_list(value)) {
            for (nb::handle item : value)
                if (is_dict(item))
                    recurse(item, root);
        }
    }
    return nb::none();
}

nb::object is_enum_ref(Call &call) {
    nb::handle schema = call[1], ref_path = call[2];
    // Only local references of the form "#/..." are followed; any other reference counts as not an
    // enumeration.
    if (!truthy(ref_path.attr("startswith")("#/")))
        return nb::bool_(false);
    // lstrip removes every leading '#' and '/' character, so "#/$defs/Color" becomes the key path
    // ["$defs", "Color"].
    nb::object parts = ref_path.attr("lstrip")("#/").attr("split")("/");
    try {
        nb::object current = nb::borrow(schema);
        // Walks down from the root one key at a time, root["$defs"]["Color"] in the example.
        for (nb::handle part : parts)
            current = current[part];
        // True only when the target is a dictionary with an "enum" key, e.g. {"enum": ["red",
        // "green"]}.
        return nb::bool_(is_dict(current) && has_key(current, "enum"));
    } catch (nb::python_error &e) {
        // A missing key gives KeyError, and indexing a string or list with a key gives TypeError;
        // both mean the reference does not reach an enumeration, while any other error propagates.
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError))
            return nb::bool_(false);
        throw;
    }
}

// Returns a new empty dictionary on each call; a subclass overrides this to add entries for one
// parameter.
nb::object get_param_constraints(Call &) { return nb::dict(); }

nb::object get_route_parameters(Call &call) {
    nb::handle self = call[0];
    nb::dict params;
    nb::object sig = module_global(call, "signature")(call[1]);
    nb::object empty = module_global(call, "Parameter").attr("empty");
    for (nb::handle item : sig.attr("parameters").attr("items")()) {
        nb::object name = item[0], param = item[1];
        // The parameter named self is skipped by its name, not by its position.
        if (name.equal(nb::str("self")))
            continue;
        // "required" holds the comparison's own result, as `==` gives it.
        nb::object required = eq(param.attr("default"), empty);
        nb::object annotation = param.attr("annotation");
        // An unannotated parameter is described as Any, which the type table turns into {"type":
        // "any"}.
        if (!annotation.not_equal(empty))
            annotation = module_global(call, "Any");
        nb::dict info;
        info["name"] = name;
        info["required"] = required;
        info["schema"] = self.attr("get_type_schema")(annotation);
        nb::object constraints = self.attr("get_param_constraints")(param);
        // Constraints are merged last, so an entry they supply under the same key replaces name,
        // required or schema; an empty result merges nothing.
        if (truthy(constraints))
            info.attr("update")(constraints);
        // For def h(self, id: int, q: str = "x") the result maps "id" to required True with schema
        // {"type": "integer"}, and "q" to required False with schema {"type": "string"}.
        params[name] = info;
    }
    return params;
}

nb::object get_request_body(Call &call) {
    nb::handle self = call[0];
    nb::object sig = module_global(call, "signature")(call[1]);
    // Types come from get_type_hints rather than the signature, so forward references are
    // resolved; a parameter must be annotated in both to count.
    nb::object hints = module_global(call, "get_type_hints")(call[1]);
    nb::object empty = module_global(call, "Parameter").attr("empty");
    // The request-header model is a model too, but never a request body.
    nb::object header_model = module_global(call, "ExposedDefaultHeaders");
    for (nb::handle item : sig.attr("parameters").attr("items")()) {
        nb::object name = item[0], param = item[1];
        if (name.equal(nb::str("self")))
            continue;
        if (!param.attr("annotation").not_equal(empty) || !has_key(hints, name))
            continue;
        nb::object type_ = hints[name];
        // The first parameter in signature order whose type offers model_json_schema and is not
        // the header model wins, and later model parameters are ignored.
        if (has_attr(type_, "model_json_schema") && !type_.is(header_model))
            return self.attr("get_type_schema")(type_);
    }
    // No qualifying parameter means the handler has no request body.
    return nb::none();
}

nb::object get_response_schema(Call &call) {
    nb::handle self = call[0];
    nb::object hints = module_global(call, "get_type_hints")(call[1]);
    // A handler without a return annotation is described as Any.
    nb::object return_type = hints.attr("get")("return", module_global(call, "Any"));
    nb::object origin = module_global(call, "get_origin")(return_type);
    // Only a two-member tuple such as Tuple[Item, PageMeta] becomes {"type": "object",
    // "properties": {"data": ..., "meta": ...}}; a tuple of any other length is passed whole to
    // get_type_schema.
    if (origin.is(py::tuple)) {
        nb::object args = module_global(call, "get_args")(return_type);
        if (nb::len(args) == 2) {
            nb::object describe = self.attr("get_type_schema");
            nb::object data = describe(args[0]);
            nb::object meta = describe(args[1]);
            nb::dict properties;
            properties["data"] = data;
            properties["meta"] = meta;
            nb::dict schema = type_entry("object");
            schema["properties"] = properties;
            return schema;
        }
    }
    return self.attr("get_type_schema")(return_type);
}

}  // namespace

VORN_MODULE(vorn_core_http_schema, "vorn_core.http.schema", "Schema extraction utilities for HTTP interfaces.") {
    // These imports place the names in the module's namespace, where the functions above look them
    // up through module_global each time they run.
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "dataclasses", {"is_dataclass"});
    import_into(m, "inspect", {"Parameter", "signature"});
    import_into(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Type", "Union", "get_args",
                              "get_origin", "get_type_hints"});
    import_into(m, "vorn_core.http.header", {"ExposedDefaultHeaders"});
    nb::object abc = m.attr("ABC");
    nb::object parameter = m.attr("Parameter");

    using py::str;
    nb::object type_ann = m.attr("Type");
    nb::object callable = m.attr("Callable");
    nb::object json_schema = subscript(m.attr("Dict"), {str, m.attr("Any")});
    nb::object maybe_schema = optional(json_schema);

    // SchemaExtractor only declares the five operations as abstract, each with the placeholder
    // body nothing; BaseSchemaExtractor below implements all five.
    nb::object base =
        ClassBuilder(m, "SchemaExtractor", abc)
            .doc("Base class for framework-specific schema extraction.")
            .def(Function("get_type_schema", {arg("self"), arg("type_", type_ann)}, nothing)
                     .doc("Convert a type to its JSON Schema.")
                     .returns(json_schema),
                 As::Abstract)
            .def(Function("get_param_constraints", {arg("self"), arg("param", parameter)}, nothing)
                     .doc("Extra description entries of one handler parameter.")
                     .returns(json_schema),
                 As::Abstract)
            .def(Function("get_route_parameters", {arg("self"), arg("handler", callable)}, nothing)
                     .doc("Describe each parameter of a route handler.")
                     .returns(json_schema),
                 As::Abstract)
            .def(Function("get_request_body", {arg("self"), arg("handler", callable)}, nothing)
                     .doc("Schema of a route handler's request body, or None.")
                     .returns(maybe_schema),
                 As::Abstract)
            .def(Function("get_response_schema", {arg("self"), arg("handler", callable)}, nothing)
                     .doc("Schema of a route handler's answer.")
                     .returns(json_schema),
                 As::Abstract)
            .build();

    // Besides the five operations, this class adds _add_types_to_refs and _is_enum_ref, which
    // get_type_schema reaches through self when it describes model schemas.
    ClassBuilder(m, "BaseSchemaExtractor", base)
        .doc("Base implementation of schema extraction with common functionality.")
        .def(Function("get_type_schema", {arg("self"), arg("type_", type_ann)}, get_type_schema)
                 .doc("Convert a type to its JSON Schema.\n"
                      "\n"
                      "Models give their own schema, with a type beside each reference; data classes,\n"
                      "lists and optional types are described member by member; a type that cannot be\n"
                      "described gives {\"type\": \"any\"}.\n")
                 .returns(json_schema))
        .def(Function("_add_types_to_refs",
                      {arg("self"), arg("schema", json_schema), arg_default("root_schema", nb::none(), json_schema)},
                      add_types_to_refs)
                 .doc("Add a type beside every reference of a schema, in place: \"string\" for an\n"
                      "enumeration, \"object\" otherwise. References resolve against the root schema.\n")
                 .returns(nb::none()))
        .def(Function("_is_enum_ref", {arg("self"), arg("schema", json_schema), arg("ref_path", str)}, is_enum_ref)
                 .doc("Whether a local reference points at an enumeration of the schema.")
                 .returns(py::bool_))
        .def(Function("get_param_constraints", {arg("self"), arg("param", parameter)}, get_param_constraints)
                 .doc("Extra description entries of one handler parameter: none in general.")
                 .returns(json_schema))
        .def(Function("get_route_parameters", {arg("self"), arg("handler", callable)}, get_route_parameters)
                 .doc("Describe each parameter of a route handler, in signature order, except self.")
                 .returns(json_schema))
        .def(Function("get_request_body", {arg("self"), arg("handler", callable)}, get_request_body)
                 .doc("Schema of the first model parameter of a route handler, or None.\n"
                      "\n"
                      "The request-header model is not a request body and is passed over.\n")
                 .returns(maybe_schema))
        .def(Function("get_response_schema", {arg("self"), arg("handler", callable)}, get_response_schema)
                 .doc("Schema of a route handler's declared answer; a (data, meta) pair is described as\n"
                      "an object with both.\n")
                 .returns(json_schema))
        .build();
}
