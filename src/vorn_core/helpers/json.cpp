// JSON helper functions: plain-data conversion, key renaming, field filtering
// and dictionary path helpers. The first three run on every HTTP reply; their
// work is done by the engine beside this file (_plain_data, _snake_case,
// _field_paths, and _reply, which renders a whole reply in one pass). The
// bodies of to_dict and the key renaming live there too, so the response
// wrapper can tell them from a host's replacement.
#include "toolkit/toolkit.h"
#include "vorn_core/helpers/_field_paths.h"
#include "vorn_core/helpers/_plain_data.h"
#include "vorn_core/helpers/_plain_rules.h"
#include "vorn_core/helpers/_snake_case.h"

using namespace vorn;

namespace {

nb::object get_value(Call &call) { return field_paths::get_value(call[0], call[1]); }
nb::object has_value(Call &call) { return nb::bool_(field_paths::has_value(call[0], call[1])); }

// The closure holds the get_value and has_value objects made below, in that order, and is passed
// on with the module globals and this function, so the filter reads values through those two
// functions.
nb::object filter_json(Call &call) {
    return field_paths::filter_json(call[0], call[1], call.globals(), call.function(), call.closure(0),
                                          call.closure(1));
}

// ------------------------------------------------------------------ dictionary path helpers

nb::object merge(nb::handle d1, nb::handle d2) {
    RecursionGuard guard(" while merging dictionaries");
    // Works on a shallow copy of d1, and d2 is only read; a nested dict is replaced by a new
    // merged dict rather than updated in place. Example: {"a": {"x": 1}} with {"a": {"y": 2}, "b":
    // 3} gives {"a": {"x": 1, "y": 2}, "b": 3}.
    nb::object result = d1.attr("copy")();
    auto merge_item = [&](nb::handle key, nb::handle value) {
        // Only when both sides hold dicts do they merge; otherwise d2's value replaces d1's, so a
        // list in d2 replaces a list in d1 rather than extending it.
        if (contains(result, key)) {
            nb::object mine = checked(PyObject_GetItem(result.ptr(), key.ptr()));
            if (is_dict(mine) && is_dict(value)) {
                set_item(result, key, merge(mine, value));
                return;
            }
        }
        set_item(result, key, value);
    };
    for_each_mapping_item(d2, merge_item);
    return result;
}

nb::object merge_dicts(Call &call) { return merge(call[0], call[1]); }

nb::object get_value_by_path(Call &call) {
    nb::object current = nb::borrow(call[0]);
    nb::object it = checked(PyObject_GetIter(call[1].ptr()));
    // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
    // two apart. An empty path returns data itself.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(raw);
        if (is_dict(current)) {
            if (!contains(current, key))
                return nb::none();
            current = checked(PyObject_GetItem(current.ptr(), key.ptr()));
        } else if (is_list(current)) {
            nb::list values;
            for_each_iterated(current, [&](nb::handle item) {
                if (is_dict(item) && contains(item, key))
                    values.append(checked(PyObject_GetItem(item.ptr(), key.ptr())));
            });
            current = nb::len(values) > 0 ? nb::object(values) : nb::none();
        } else {
            return nb::none();
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return current;
}

nb::object set_value_by_path(Call &call) {
    nb::handle path = call[1];
    nb::object current = nb::borrow(call[0]);
    // Every key but the last descends, adding an empty dict where the key is missing. An existing
    // value of another type is indexed as it stands, and the target is changed in place.
    for_each_iterated(path[nb::slice(-1)], [&](nb::handle key) {
        if (!contains(current, key))
            set_item(current, key, nb::dict());
        current = current[key];
    });
    nb::object last = path[nb::int_(-1)];
    set_item(current, last, call[2]);
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_helpers_json, "vorn_core.helpers.json",
            "JSON helper functions for filtering and manipulating JSON data.") {
    // The engine's bodies read names from these globals; the snake_case part, for one, needs re
    // and camel_to_snake_case. The require_globals calls at the end check each part's list.
    m.attr("re") = import("re");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("Enum") = import_from("enum", "Enum");
    nb::object Any = import_from("typing", "Any"), List = import_from("typing", "List");
    m.attr("Any") = Any;
    m.attr("List") = List;
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");

    nb::object list_of_str = subscript(List, {py::str});

    // get_value and has_value are made first so that the filter_json closure can hold them; they
    // are bound as module attributes further down.
    nb::object get_value_fn =
        Function("get_value", {arg("obj", Any), arg("key", py::str)}, get_value)
            .doc("Get value from an object or dict using either attribute or key access.")
            .returns(Any)
            .make(m);
    nb::object has_value_fn =
        Function("has_value", {arg("obj", Any), arg("key", py::str)}, has_value)
            .doc("Check if an object or dict has a value using either attribute or key access.")
            .returns(py::bool_)
            .make(m);
    // This is bound at the end under its name. The Renamer looks camel_to_snake_case up in these
    // globals and renames natively only while that name runs this body, so a replacement put there
    // is called for every key instead.
    nb::object camel_fn = Function("camel_to_snake_case", {arg("text", py::str)}, snake_case::camel_to_snake_case)
                              .doc("Convert a camelCase string to snake_case.\n\n"
                                   "Examples:\n"
                                   "    \"helloWorld\" -> \"hello_world\"\n"
                                   "    \"APIResponse\" -> \"api_response\"\n"
                                   "    \"IOStream\" -> \"io_stream\"")
                              .returns(py::str)
                              .make(m);

    // Bound in the order a reader of the module meets them.
    Function("filter_json", {arg("data", Any), arg("fields", list_of_str)}, filter_json)
        .doc("Filter JSON data based on field paths.\n\n"
             "Args:\n"
             "    data: The data to filter (can be dict or object)\n"
             "    fields: List of dot-notation paths to include\n\n"
             "Returns:\n"
             "    Filtered data containing only the specified fields")
        .returns(Any)
        .closure(nb::make_tuple(get_value_fn, has_value_fn))
        .define(m);
    // The body first tries a walk over plain data in place, and starts over on snapshots of every
    // container when it meets anything else.
    Function("convert_keys_to_snake_case", {arg("data", Any)}, snake_case::convert_keys_to_snake_case)
        .doc("Recursively convert all dictionary keys from camelCase to snake_case.")
        .returns(Any)
        .define(m);
    m.attr("get_value") = get_value_fn;
    m.attr("has_value") = has_value_fn;
    Function("merge_dicts", {arg("d1", py::dict), arg("d2", py::dict)}, merge_dicts)
        .doc("Deep merge two dictionaries.")
        .returns(py::dict)
        .define(m);
    Function("get_value_by_path", {arg("data", Any), arg("path", list_of_str)}, get_value_by_path)
        .doc("Get a value from nested data using a path list.")
        .returns(Any)
        .define(m);
    Function("set_value_by_path", {arg("target", py::dict), arg("path", list_of_str), arg("value", Any)},
             set_value_by_path)
        .doc("Set a value in a nested dictionary using a path list.")
        .returns(nb::none())
        .define(m);
    Function("to_dict", {arg("obj", Any)}, plain_data::to_dict)
        .doc("Convert any object to a dictionary recursively.")
        .returns(Any)
        .define(m);
    // This is bound before the require_globals calls, since the snake_case list names
    // camel_to_snake_case.
    m.attr("camel_to_snake_case") = camel_fn;
    require_globals(m, plain_rules::caller_names);
    require_globals(m, snake_case::caller_names);
    require_globals(m, field_paths::caller_names);
}
