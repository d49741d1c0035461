// What the store's mapped tables and SQLAlchemy repositories share: the id
// column, the repository constructor that binds to DatabaseAdapter, and the
// few session steps every operation is made of. Names are read from the
// calling module's globals, as the module's own Python code would read them:
// the lists below say which.
#pragma once

#include "toolkit/toolkit.h"

#include <initializer_list>

namespace vorn::sqlalchemy_storage {

// What a table module's body imports for id_column and reference_column and
// passes to require_globals.
inline constexpr std::initializer_list<const char *> table_names = {"Column", "UUID", "uuid4"};
// What a repository module's body imports for repository_init and passes to
// require_globals (DatabaseAdapter is read at each construction).
inline constexpr std::initializer_list<const char *> repository_names = {"DatabaseAdapter", "Engine", "Union"};

// `Column(UUID(as_uuid=True), primary_key=True, index=True, default=uuid4)`:
// uuid4 is called anew for every insert that leaves the id unset.
nb::object id_column(nb::handle module);

// `Column(UUID(as_uuid=True), foreign_key, nullable=nullable)`.
nb::object reference_column(nb::handle module, nb::handle foreign_key, bool nullable);

// `__init__(self, engine_or_url: Union[Engine, str], pool_size=50,
// max_overflow=0, autoflush=True)` of every repository: a new DatabaseAdapter
// is initialised with the four values by keyword (its autocommit stays false)
// and the session factory that made is kept as `db`.
Function repository_init(nb::handle module);

// The calling thread's session of the repository's factory, used as a
// context manager around `body(session)`: closed on every way out.
template <typename Body>
nb::object in_session(nb::handle repository, Body &&body) {
    nb::object result = nb::none();
    with(repository.attr("db")(), [&](nb::handle session) { result = body(session); });
    return result;
}

// Whether `error` is SQLAlchemy's word that the connection it ran on was
// found closed by the server (DBAPIError.connection_invalidated): that
// connection is dropped already and, by SQLAlchemy's default, the pool's
// older ones are replaced at their next checkout.
bool connection_was_closed(nb::python_error &error);

// A read, as `in_session` runs it, run once more when it met a connection
// the server had closed (a restart, a fail-over, an idle time-out): the
// first session is closed by then, and the second takes a fresh connection.
// Such connections wait in the pool until a read finds them, so without the
// second try the first read after the event answers an error (a lookup:
// "not found") for a record that is there. A second failure, and every
// other error, passes as it is. Reads only: a write may have reached the
// server before its connection was lost.
template <typename Body>
nb::object read_in_session(nb::handle repository, Body &&body) {
    try {
        return in_session(repository, body);
    } catch (nb::python_error &error) {
        if (!connection_was_closed(error))
            throw;
    }
    return in_session(repository, body);
}

// `session.query(mapped).filter(*conditions)`.
nb::object query(nb::handle session, nb::handle mapped, std::initializer_list<nb::handle> conditions);

// `model.model_validate(row)`, or None for no row.
nb::object record_or_none(nb::handle model, nb::handle row);

// The keywords `name=source.name` for each of `names`, in that order.
nb::dict fields_of(nb::handle source, std::initializer_list<const char *> names);

// `row = mapped(**values); session.add(row); session.commit();
// session.refresh(row)`: one transaction per write, and the row reloaded
// from the database. An error of the write passes as it is, but its text
// names the statement without the values written (a client secret, a
// password hash, an integration credential): the adapter's own engines hide
// them already, an engine the host made itself may not.
nb::object insert(nb::handle session, nb::handle mapped, nb::dict values);

// A repository's create operation: the named fields of the argument
// (call[1]), then the `fixed` values, inserted as a row of the module global
// named `mapped` and handed back as a record of the one named `model`,
// validated from the stored row.
nb::object create_record(Call &call, const char *mapped, const char *model, std::initializer_list<const char *> names,
                         nb::dict fixed = nb::dict());

}  // namespace vorn::sqlalchemy_storage
