// A fixed read in one round trip, on the session's own connection in autocommit.
#include "vorn_core/authentication/client/storage/repository/sqlalchemy/_autocommit_read.h"

#include <optional>

namespace vorn::autocommit_read {

namespace {

using namespace nb::literals;

// psycopg2's connection status with no transaction open (STATUS_READY), and
// the server's (TRANSACTION_STATUS_IDLE).
constexpr long STATUS_READY = 1, TRANSACTION_IDLE = 0;

nb::object plain(nb::handle session, nb::handle statement, nb::dict values) {
    nb::object row = call_out(call_out(session.attr("execute"), statement, values).attr("first"));
    return row.is_none() ? row : row.attr("_asdict")();
}

// Whether the SQLAlchemy at hand has the members of a connection that the
// shortcut reads and that are not public (another release may lack or
// rename one): looked up once per dialect, with a connection of its engine.
bool knows_members(nb::handle connection) {
    for (const char *name : {"_has_events", "_echo", "_handle_dbapi_exception"})
        if (!has_attr(connection, name))
            return false;
    return has_attr(connection.attr("engine"), "_has_events") && has_attr(connection.attr("dialect"), "_has_events");
}

// Whether the compiled statement goes to the driver as it is: named
// parameters, none renamed, converted by a type or rendered at execution,
// and result columns that no type converts either. Only psycopg2 is known
// here; a compiled statement that lacks a member telling so (another
// SQLAlchemy) does not go as it is.
bool runs_as_is(nb::handle compiled, nb::handle statement, nb::handle dialect) {
    if (str(dialect.attr("driver")) != "psycopg2" || truthy(compiled.attr("positional")))
        return false;
    for (const char *name : {"escaped_bind_names", "literal_execute_params", "post_compile_params", "_bind_processors"}) {
        nb::object member = attr_or(compiled, name);
        if (!member.is_valid() || truthy(member))
            return false;
    }
    for (nb::handle column : statement.attr("selected_columns"))
        if (!column.attr("type").attr("dialect_impl")(dialect).attr("result_processor")(dialect, nb::none()).is_none())
            return false;
    return true;
}

// What is kept of a statement compiled for a dialect: its SQL, or None
// where the shortcut cannot serve that dialect; its parameters, those of the
// values given first (a call replaces the values it gives); its column keys.
struct Compiled {
    nb::object sql, parameters, keys;
};

// Kept for the last statement and dialect asked for: a host that switches
// engines compiles again, and never reads another dialect's SQL.
Compiled compiled_for(nb::handle statement, nb::handle connection, nb::handle dialect, nb::dict values,
                      nb::handle globals, CompiledMemo &memo) {
    if (GlobalMemo::Found kept = memo.find(globals, {statement, dialect}))
        return {nb::borrow(kept[0]), nb::borrow(kept[1]), nb::borrow(kept[2])};
    // The dialect's statement compiler, as ClauseElement.compile(dialect=...) makes it.
    nb::object compiled = dialect.attr("statement_compiler")(dialect, statement);
    bool as_is = knows_members(connection) && runs_as_is(compiled, statement, dialect);
    Compiled found{as_is ? compiled.attr("string") : nb::none(),
                   as_is ? compiled.attr("construct_params")(values) : nb::none(),
                   nb::tuple(statement.attr("selected_columns").attr("keys")())};
    memo.keep(globals, {statement, dialect}, {found.sql, found.parameters, found.keys});
    return found;
}

// The kept parameters with the values of this call, or None when it gives a
// value the statement has no parameter for (SQLAlchemy would drop it).
nb::object parameters_with(nb::handle kept, nb::dict values) {
    nb::dict parameters = nb::borrow<nb::dict>(checked(PyDict_Copy(kept.ptr())));
    for (auto [name, value] : values) {
        if (!parameters.contains(name))
            return nb::none();
        parameters[name] = value;
    }
    return parameters;
}

// Nothing between the statement and the driver that the shortcut would
// skip: no listener of the connection or dialect (a cursor-execute listener
// such as a tracing library's must see the statement), no logging of SQL, no
// execution option; a connection idle, in the server's default isolation,
// its session characteristics at psycopg2's defaults. Only then does leaving
// autocommit again send nothing: a connection that a read-only or deferrable
// transaction has used keeps `readonly` (or `deferrable`) at False, not None,
// and psycopg2 then resets the server's default on the way out, a statement
// that can fail and leave the connection in autocommit.
bool direct(nb::handle connection, nb::handle dialect, nb::handle dbapi) {
    if (truthy(connection.attr("_has_events")) || truthy(connection.attr("engine").attr("_has_events")) ||
        truthy(dialect.attr("_has_events")) ||
        truthy(connection.attr("_echo")) || truthy(connection.attr("get_execution_options")()))
        return false;
    return !truthy(dbapi.attr("autocommit")) && dbapi.attr("isolation_level").is_none() &&
           dbapi.attr("readonly").is_none() && dbapi.attr("deferrable").is_none() &&
           nb::cast<long>(dbapi.attr("closed")) == 0 && nb::cast<long>(dbapi.attr("status")) == STATUS_READY &&
           nb::cast<long>(dbapi.attr("get_transaction_status")()) == TRANSACTION_IDLE;
}

// Back to transactions before the session sees its connection again: true
// when the connection is shown to be out of autocommit. One that the error
// closed is not (psycopg2 refuses the change), nor one whose way out fails
// (psycopg2 then keeps the flag); that failure is put in `failure` when
// asked for.
bool restore(nb::handle dbapi, std::optional<nb::python_error> *failure = nullptr) {
    try {
        dbapi.attr("autocommit") = false;
        return true;
    } catch (nb::python_error &error) {
        if (failure)
            failure->emplace(error);
        return false;
    }
}

// The connection closed and dropped, as SQLAlchemy drops a lost one, so that
// the pool never has it back; the session's next use reconnects.
void invalidate(nb::handle connection, nb::handle reason) { connection.attr("invalidate")(reason); }

// The shortcut's failure as SQLAlchemy's execute path would show it. A
// driver error goes through the connection's own handling: wrapped in
// SQLAlchemy's exception (statement and, unless hidden, parameters in its
// text), the connection and the pool invalidated when the error says the
// connection is gone. It reads the error from sys.exc_info(), as in the
// except clause it is written for. Any other exception passes as it is. It
// costs the connection only where its state is unknown: an exit exception
// (a wait callback's time-out, after which psycopg2 has closed the
// connection, and the session's close would fail on it and replace the
// exception), or a connection still in autocommit (`restored` false). A
// host's own error, such as a typecaster's on the row, leaves the
// connection idle and out of autocommit, and the pool keeps it, as
// SQLAlchemy's execute path does.
[[noreturn]] void fail(nb::handle connection, nb::python_error &error, bool restored, nb::handle sql,
                       nb::handle params, nb::handle cursor) {
    if (error.matches(connection.attr("dialect").attr("loaded_dbapi").attr("Error"))) {
        try {
            while_handling(error.value(), [&] {
                connection.attr("_handle_dbapi_exception")(error.value(), sql, params, cursor, nb::none());
            });
        } catch (nb::python_error &) {
            if (!restored && !truthy(connection.attr("invalidated")))
                invalidate(connection, error.value());
            throw;
        }
    }
    if (!restored || !error.matches(PyExc_Exception))
        invalidate(connection, error.value());
    throw error;
}

}  // namespace

nb::object first_row(nb::handle session, nb::handle statement, nb::dict values, nb::handle globals,
                     CompiledMemo &memo) {
    // An ORM execute listener would see the statement pass by. A session
    // without that event (another SQLAlchemy) takes the plain path too.
    nb::object listeners = attr_or(attr_or(session, "dispatch", nb::none()), "do_orm_execute");
    if (!listeners.is_valid() || truthy(listeners))
        return plain(session, statement, values);
    nb::dict bind_arguments;
    bind_arguments["clause"] = statement;
    nb::object connection = call_out(session.attr("connection"), "bind_arguments"_a = bind_arguments);
    nb::object dialect = connection.attr("dialect");
    Compiled compiled = compiled_for(statement, connection, dialect, values, globals, memo);
    nb::object sql = compiled.sql;
    if (sql.is_none())
        return plain(session, statement, values);
    nb::object params = parameters_with(compiled.parameters, values);
    nb::object dbapi = connection.attr("connection").attr("dbapi_connection");
    if (params.is_none() || !direct(connection, dialect, dbapi))
        return plain(session, statement, values);

    dbapi.attr("autocommit") = true;
    nb::object cursor, row;
    try {
        cursor = dbapi.attr("cursor")();
        call_out(cursor.attr("execute"), sql, params);
        row = call_out(cursor.attr("fetchone"));
        call_out(cursor.attr("close"));
    } catch (nb::python_error &error) {
        // The lookup's own error is the one reported, whatever the restore met.
        fail(connection, error, restore(dbapi), sql, params, cursor.is_valid() ? cursor : nb::none());
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (!restore(dbapi))
            invalidate(connection, nb::none());
        throw;
    }
    // A way out that fails is answered as the plain path answers a connection
    // that fails its statement.
    std::optional<nb::python_error> failure;
    if (!restore(dbapi, &failure))
        fail(connection, *failure, false, nb::none(), nb::none(), nb::none());
    if (row.is_none())
        return row;
    nb::dict record;
    nb::object keys = compiled.keys;
    Py_ssize_t count = PyTuple_Size(keys.ptr());
    for (Py_ssize_t i = 0; i < count; ++i)
        record[keys[nb::int_(i)]] = row[nb::int_(i)];
    return record;
}

}  // namespace vorn::autocommit_read
