// What the store's mapped tables and SQLAlchemy repositories share: the id
// column, the repository constructor that binds to DatabaseAdapter, and the
// few session steps every operation is made of. Names are read from the
// calling module's globals, as the module's own Python code would read them.
#pragma once

#include "toolkit/toolkit.h"

#include <initializer_list>

namespace vorn::storage {

using namespace nb::literals;

// `Column(UUID(as_uuid=True), primary_key=True, index=True, default=uuid4)`:
// uuid4 is called anew for every insert that leaves the id unset.
inline nb::object id_column(nb::handle module) {
    nb::object uuid_type = module.attr("UUID")("as_uuid"_a = true);
    return module.attr("Column")(uuid_type, "primary_key"_a = true, "index"_a = true,
                                 "default"_a = module.attr("uuid4"));
}

// `Column(UUID(as_uuid=True), ForeignKey(target), nullable=nullable)`.
inline nb::object reference_column(nb::handle module, const char *target, bool nullable) {
    nb::object uuid_type = module.attr("UUID")("as_uuid"_a = true);
    return module.attr("Column")(uuid_type, module.attr("ForeignKey")(target), "nullable"_a = nullable);
}

// The lock that makes a repository's initialisation and its copy of the
// adapter's factory one step: a construction on another thread in between
// would leave the repository with that construction's factory (another URL,
// perhaps). Re-entrant, so an initialize that builds a repository itself
// does not wait on its own thread. Made at the first construction.
inline nb::object binding_lock(nb::handle adapter_class) {
    nb::object lock = attr_or(adapter_class, "_binding_lock");
    if (!lock.is_valid()) {
        lock = import_from("threading", "RLock")();
        adapter_class.attr("_binding_lock") = lock;
    }
    return lock;
}

// __init__(self, engine_or_url, pool_size=50, max_overflow=0, autoflush=True):
// a new DatabaseAdapter is initialised with the four values by keyword (its
// autocommit stays false) and the session factory that made is kept as `db`.
inline nb::object bind_repository(Call &call) {
    nb::object adapter_class = module_global(call, "DatabaseAdapter");
    nb::object db;
    with(binding_lock(adapter_class), [&](nb::handle) {
        nb::object adapter = adapter_class();
        adapter.attr("initialize")("engine_or_url"_a = call[1], "pool_size"_a = call[2],
                                   "max_overflow"_a = call[3], "autoflush"_a = call[4]);
        db = adapter.attr("db");
    });
    if (db.is_none())
        raise_value_error("Database adapter is not initialized.");
    call[0].attr("db") = db;
    return nb::none();
}

// The constructor of every repository module, whose globals hold Union,
// Engine and DatabaseAdapter.
inline Function repository_init(nb::handle module) {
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

// The calling thread's session of the repository's factory, used as a
// context manager around `body(session)`: closed on every way out.
template <typename Body>
nb::object in_session(nb::handle repository, Body &&body) {
    nb::object result = nb::none();
    with(repository.attr("db")(), [&](nb::handle session) { result = body(session); });
    return result;
}

// `column == value` as SQLAlchemy builds it: a SQL condition, not a bool.
inline nb::object equals(nb::handle column, nb::handle value) {
    return checked(PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ));
}

// `session.query(mapped).filter(*conditions)`.
inline nb::object query(nb::handle session, nb::handle mapped, std::initializer_list<nb::handle> conditions) {
    nb::object filter = session.attr("query")(mapped).attr("filter");
    nb::list args;
    for (nb::handle condition : conditions)
        args.append(condition);
    return filter(*args);
}

// `model.model_validate(row)`, or None for no row.
inline nb::object record_or_none(nb::handle model, nb::handle row) {
    return row.is_none() ? nb::none() : model.attr("model_validate")(row);
}

// The keywords `name=source.name` for each of `names`, in that order.
inline nb::dict fields_of(nb::handle source, std::initializer_list<const char *> names) {
    nb::dict values;
    for (const char *name : names)
        values[name] = source.attr(name);
    return values;
}

// `row = mapped(**values); session.add(row); session.commit();
// session.refresh(row)`: one transaction per write, and the row reloaded
// from the database. An error of the write passes as it is, but its text
// names the statement without the values written (a client secret, a
// password hash, an integration credential): the adapter's own engines hide
// them already, an engine the host made itself may not.
inline nb::object insert(nb::handle session, nb::handle mapped, nb::dict values) {
    nb::object row = mapped(**values);
    session.attr("add")(row);
    try {
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (error.matches(import_from("sqlalchemy.exc", "StatementError")))
            error.value().attr("hide_parameters") = true;
        throw;
    }
    session.attr("refresh")(row);
    return row;
}

// A repository's create operation: the named fields of the argument
// (call[1]), then the `fixed` values, inserted as a row of `mapped` and handed
// back as a `model` record validated from the stored row. Both names are read
// from the module's globals.
inline nb::object create_record(Call &call, const char *mapped, const char *model,
                                std::initializer_list<const char *> names, nb::dict fixed = nb::dict()) {
    return in_session(call[0], [&](nb::handle session) {
        nb::dict values = fields_of(call[1], names);
        for (auto [name, value] : fixed)
            values[name] = value;
        nb::object row = insert(session, module_global(call, mapped), values);
        return module_global(call, model).attr("model_validate")(row);
    });
}

}  // namespace vorn::storage
