// The SQLAlchemy storage steps: see _sqlalchemy_storage.h.
#include "vorn_core/authentication/_sqlalchemy_storage.h"

namespace vorn::sqlalchemy_storage {

using namespace nb::literals;

namespace {

// The lock that makes a repository's initialisation and its copy of the
// adapter's factory one step: a construction on another thread in between
// would leave the repository with that construction's factory (another URL,
// perhaps). Re-entrant, so an initialize that builds a repository itself
// does not wait on its own thread. Made at the first construction.
nb::object binding_lock(nb::handle adapter_class) {
    // The lock is kept on the adapter class itself, so every repository built over that class
    // shares one lock.
    nb::object lock = attr_or(adapter_class, "_binding_lock");
    if (!lock.is_valid()) {
        lock = import_from("threading", "RLock")();
        adapter_class.attr("_binding_lock") = lock;
    }
    return lock;
}

nb::object bind_repository(Call &call) {
    nb::object adapter_class = module_global(call, "DatabaseAdapter");
    nb::object db;
    // The adapter's construction, its initialize and the read of db all run under the lock, and
    // only db leaves the block.
    with(binding_lock(adapter_class), [&](nb::handle) {
        // Each repository gets a fresh adapter, and initialize receives the constructor's four
        // arguments by keyword.
        nb::object adapter = adapter_class();
        adapter.attr("initialize")("engine_or_url"_a = call[1], "pool_size"_a = call[2],
                                   "max_overflow"_a = call[3], "autoflush"_a = call[4]);
        db = adapter.attr("db");
    });
    // This check runs after the lock is released. If it raises, self.db has not been set yet.
    if (db.is_none())
        raise_value_error("Database adapter is not initialized.");
    // db is the session factory that in_session calls for each operation.
    call[0].attr("db") = db;
    return nb::none();
}

}  // namespace

nb::object id_column(nb::handle module) {
    // With as_uuid=True, the column returns uuid.UUID objects rather than strings.
    nb::object uuid_type = module.attr("UUID")("as_uuid"_a = true);
    return module.attr("Column")(uuid_type, "primary_key"_a = true, "index"_a = true,
                                 "default"_a = module.attr("uuid4"));
}

nb::object reference_column(nb::handle module, nb::handle foreign_key, bool nullable) {
    nb::object uuid_type = module.attr("UUID")("as_uuid"_a = true);
    // foreign_key is passed positionally after the type, where Column takes schema items such as
    // ForeignKey.
    return module.attr("Column")(uuid_type, foreign_key, "nullable"_a = nullable);
}

Function repository_init(nb::handle module) {
    // The annotation Union[Engine, str] is built from the calling module's own globals.
    nb::object engine_or_url = subscript(module.attr("Union"), {module.attr("Engine"), py::str});
    return Function("__init__",
                    {arg("self"), arg("engine_or_url", engine_or_url),
                     arg_default("pool_size", nb::int_(50), py::int_),
                     arg_default("max_overflow", nb::int_(0), py::int_),
                     arg_default("autoflush", nb::bool_(true), py::bool_)},
                    bind_repository)
        .doc("Initialize the repository.")
        .returns(nb::none());
}

bool connection_was_closed(nb::python_error &error) {
    // Because && short-circuits, connection_invalidated is read only on a DBAPIError, and any
    // other error yields false.
    return error.matches(import_from("sqlalchemy.exc", "DBAPIError")) &&
           truthy(error.value().attr("connection_invalidated"));
}

nb::object query(nb::handle session, nb::handle mapped, std::initializer_list<nb::handle> conditions) {
    // All conditions go to one filter call, which combines them with AND. An empty list leaves the
    // query unfiltered.
    nb::object filter = session.attr("query")(mapped).attr("filter");
    nb::list args;
    for (nb::handle condition : conditions)
        args.append(condition);
    return filter(*args);
}

nb::object record_or_none(nb::handle model, nb::handle row) {
    // A missing row yields None instead of a validation error.
    return row.is_none() ? nb::none() : model.attr("model_validate")(row);
}

nb::dict fields_of(nb::handle source, std::initializer_list<const char *> names) {
    nb::dict values;
    for (const char *name : names)
        values[name] = source.attr(name);
    return values;
}

nb::object insert(nb::handle session, nb::handle mapped, nb::dict values) {
    // The values are passed as keywords, so each key must name a mapped attribute.
    nb::object row = mapped(**values);
    session.attr("add")(row);
    try {
        call_out(session.attr("commit"));
    } catch (nb::python_error &error) {
        // Only a StatementError gets hide_parameters set. The same exception object is then
        // rethrown.
        if (error.matches(import_from("sqlalchemy.exc", "StatementError")))
            error.value().attr("hide_parameters") = true;
        throw;
    }
    // refresh runs only after a successful commit, and it reloads values the database filled in.
    call_out(session.attr("refresh"), row);
    return row;
}

nb::object create_record(Call &call, const char *mapped, const char *model, std::initializer_list<const char *> names,
                         nb::dict fixed) {
    return in_session(call[0], [&](nb::handle session) {
        nb::dict values = fields_of(call[1], names);
        // The fixed values are applied after the argument's fields, so a name in both lists takes
        // the fixed value. For example, names {"name"} with fixed {"name": "x"} stores "x".
        for (auto [name, value] : fixed)
            values[name] = value;
        // The mapped class and the model are looked up by name in the calling module's globals at
        // each call.
        nb::object row = insert(session, module_global(call, mapped), values);
        // Validation runs inside the session, before it closes, while the refreshed row is still
        // attached.
        return module_global(call, model).attr("model_validate")(row);
    });
}

}  // namespace vorn::sqlalchemy_storage
