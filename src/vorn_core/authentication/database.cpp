// The authentication store's connections: DatabaseAdapter, whose engine and
// thread-scoped session factory every SQLAlchemy repository binds to, and
// the host's entry points initialize_authentication_db and get_db, which keep
// an engine and a plain session factory of their own in module globals.
// get_db itself is source in the delegate file (FastAPI must see a generator
// function); its session comes from _open_session here.
#include "toolkit/toolkit.h"

#ifdef _WIN32
#include <process.h>
static long long current_process() { return _getpid(); }
#else
#include <unistd.h>
static long long current_process() { return getpid(); }
#endif

using namespace vorn;

namespace {

using nb::literals::operator""_a;

const char *const VERSION_TABLE = "vorn_auth_database_versions";
const char *const INSERT_INITIAL_VERSION =
    "INSERT INTO vorn_auth_database_versions (id, version, description, applied_at) "
    "VALUES (:id, :version, :description, :applied_at)";

// create_engine(url, **options), as the module names it. SQLAlchemy imports
// the PostgreSQL driver as it makes an engine for a postgresql:// URL: a
// missing one names the `postgres` extra, which brings it.
template <typename... Options> nb::object create_engine(Call &call, nb::handle url, Options &&...options) {
    return needs_extra(
        "postgres", [&] { return module_global(call, "create_engine")(url, std::forward<Options>(options)...); },
        "psycopg2");
}

// ---------------------------------------------------------------- start-up

nb::object create_versioning_table(Call &call) {
    nb::handle engine = call[0];
    nb::object sa = module_global(call, "sqlalchemy");
    with(engine.attr("begin")(), [&](nb::handle connection) {
        nb::object context = call_out(module_global(call, "MigrationContext").attr("configure"), connection);
        nb::object operations = module_global(call, "Operations")(context);
        // Inspected through the engine (which connects): only a committed table counts as present.
        nb::object inspector = call_out(sa.attr("inspect"), engine);
        if (truthy(call_out(inspector.attr("has_table"), nb::str(VERSION_TABLE)))) {
            log_debug("Table 'database_versions' already exists");
            return;
        }
        log_debug("Creating database_versions table");
        nb::object Column = sa.attr("Column"), Integer = sa.attr("Integer");
        call_out(operations.attr("create_table"), nb::str(VERSION_TABLE), Column("id", Integer, "primary_key"_a = true),
                 Column("version", Integer, "unique"_a = true, "nullable"_a = false),
                 Column("description", sa.attr("String"), "nullable"_a = true),
                 Column("applied_at", sa.attr("DateTime")));
        nb::dict row;
        row["id"] = 1;
        row["version"] = 0;
        row["description"] = "Initial version";
        row["applied_at"] = module_global(call, "datetime").attr("now")();
        call_out(connection.attr("execute"), module_global(call, "text")(INSERT_INITIAL_VERSION), row);
        log_debug("Created database_versions table");
    });
    return nb::none();
}

nb::object get_versions(Call &call) {
    nb::object row;
    nb::object query = module_global(call, "text")("SELECT version FROM vorn_auth_database_versions");
    with(call[0].attr("begin")(), [&](nb::handle connection) {
        row = call_out(call_out(connection.attr("execute"), query).attr("fetchone"));
    });
    return row;
}

// The module's engine, session factory and base are replaced before the
// database is touched, so get_db serves even after a failed start-up.
nb::object initialize_authentication_db(Call &call) {
    nb::handle globals = call.globals();
    nb::object url = call[0].attr("database_authentication_url");
    nb::object engine = create_engine(call, url);
    globals["engine"] = engine;
    globals["session"] = module_global(call, "sessionmaker")("autocommit"_a = false, "autoflush"_a = false,
                                                             "bind"_a = engine);
    globals["base"] = module_global(call, "declarative_base")();
    call_out(module_global(call, "_create_versioning_table"), engine);
    nb::object current_version = call_out(module_global(call, "_get_versions"), engine)[nb::int_(0)];
    call_out(module_global(call, "run_migrations"), engine, current_version);
    return nb::none();
}

// A new session of the start-up's factory, for get_db to hand out and close.
nb::object open_session(Call &call) {
    nb::object factory = dict_get(call.globals(), nb::str("session"));
    if (!factory.is_valid() || factory.is_none())
        raise_instance(module_global(call, "UninitializedException")());
    return factory();
}

// ---------------------------------------------------------------- DatabaseAdapter

// One engine per URL and pool settings: a repository is built on every
// guarded request, and an engine per construction would hold a pool each.
// The process is part of the key: a child forked after its parent used an
// engine inherits the parent's pooled connections, and two processes talking
// over one connection mix up each other's answers. The parent's engines stay
// referenced in the child, so nothing there ever closes the parent's sockets.
nb::object engine_for(Call &call, nb::handle cls, nb::handle url, nb::handle pool_size, nb::handle max_overflow) {
    nb::object engines = cls.attr("_engines");
    nb::object key = nb::make_tuple(nb::int_(current_process()), url, pool_size, max_overflow);
    nb::object engine = engines.attr("get")(key);
    if (engine.is_none()) {
        // Errors name the statement but not its values: an insert's values
        // hold client secrets, password hashes and integration credentials.
        engine = create_engine(call, url, "pool_size"_a = pool_size, "max_overflow"_a = max_overflow,
                               "hide_parameters"_a = true);
        engine = engines.attr("setdefault")(key, engine);
    }
    return engine;
}

nb::object new_session_maker(Call &call, nb::handle engine) {
    return module_global(call, "sessionmaker")("autocommit"_a = call[4], "autoflush"_a = call[5],
                                               "bind"_a = engine);
}

// A URL's engine lives as long as the process, and so does one sessionmaker
// per such engine and session settings: every sessionmaker makes a Session
// subclass of its own, and a class per guarded request would cost SQLAlchemy's
// per-class event set-up each time and leave a cycle of garbage behind.
nb::object session_maker_for(Call &call, nb::handle cls, nb::handle engine) {
    nb::handle autocommit = call[4], autoflush = call[5];
    if (!nb::isinstance(autocommit, py::bool_) || !nb::isinstance(autoflush, py::bool_))
        return new_session_maker(call, engine);
    nb::object makers = cls.attr("_session_makers");
    nb::object key = nb::make_tuple(engine, autocommit, autoflush);
    nb::object maker = makers.attr("get")(key);
    if (maker.is_none())
        maker = makers.attr("setdefault")(key, new_session_maker(call, engine));
    return maker;
}

// Every call makes a new scoped session factory, so a repository keeps a
// thread-local registry of sessions of its own; the base's query property
// follows the newest (the closure holds the property's class).
nb::object adapter_initialize(Call &call) {
    nb::handle cls = call[0], engine_or_url = call[1];
    nb::object engine, factory;
    if (nb::isinstance(engine_or_url, py::str)) {
        engine = engine_for(call, cls, engine_or_url, call[2], call[3]);
        factory = session_maker_for(call, cls, engine);
    } else {
        engine = nb::borrow(engine_or_url);
        factory = new_session_maker(call, engine);
    }
    nb::object db = module_global(call, "orm").attr("scoped_session")(factory);
    cls.attr("engine") = engine;
    cls.attr("db") = db;
    cls.attr("base").attr("query") = call.closure(0)(db);
    return nb::none();
}

// ---------------------------------------------------------------- the query property

// What `db.query_property()` gives, without the class it defines at each
// call: initialize runs on every guarded request, and a class per request
// is a cycle of garbage each time.
nb::object query_property_init(Call &call) {
    call[0].attr("scoped_session") = call[1];
    return nb::none();
}

// The current session's query for the class the property is read from.
nb::object query_property_get(Call &call) {
    return call[0].attr("scoped_session").attr("registry")().attr("query")(call[2]);
}

nb::object adapter_has_table(Call &call) {
    nb::object engine = call[0].attr("engine");
    nb::object inspector = call_out(module_global(call, "sqlalchemy").attr("inspect"), engine);
    if (!truthy(inspector))
        return nb::bool_(false);
    return call_out(inspector.attr("has_table"), call[1]);
}

}  // namespace

VORN_DELEGATE(vorn_core_authentication_database, "vorn_core.authentication.database") {
    m.attr("logging") = import("logging");
    import_into(m, "datetime", {"datetime"});
    import_into(m, "typing", {"Union"});
    m.attr("sqlalchemy") = import("sqlalchemy");
    import_into(m, "alembic.migration", {"MigrationContext"});
    import_into(m, "alembic.operations", {"Operations"});
    import_into(m, "sqlalchemy", {"create_engine", "orm", "text"});
    import_into(m, "sqlalchemy.engine", {"Engine"});
    import_into(m, "sqlalchemy.orm", {"declarative_base", "sessionmaker"});
    import_into(m, "vorn_core.authentication.config", {"AuthenticationDbSettings"});
    import_into(m, "vorn_core.authentication.database_migration.migration", {"run_migrations"});
    import_into(m, "vorn_core.exception.base", {"UninitializedException"});

    nb::object Engine = m.attr("Engine");
    nb::dict annotations;
    annotations["engine"] = Engine;
    annotations["session"] = m.attr("sessionmaker");
    m.attr("__annotations__") = annotations;
    m.attr("base") = m.attr("declarative_base")();

    Function("initialize_authentication_db", {arg("settings", m.attr("AuthenticationDbSettings"))},
             initialize_authentication_db)
        .doc("Initialize the database engine and session.")
        .returns(nb::none())
        .define(m);
    // get_db, defined by the file, takes its place after the start-up.
    nb::dict globals = nb::borrow<nb::dict>(m.attr("__dict__"));
    if (globals.contains("get_db"))
        m.attr("get_db") = globals.attr("pop")("get_db");

    nb::object query_property = ClassBuilder(m, "_QueryProperty")
        .doc("The `query` class property of the declarative base: a Query against the class it is read from, "
             "in the current session of the scoped session it was made for.")
        .def(Function("__init__", {arg("self"), arg("scoped_session")}, query_property_init).returns(nb::none()))
        .def(Function("__get__", {arg("self"), arg("instance"), arg("owner")}, query_property_get))
        .build(false);

    nb::object engine_or_url = subscript(m.attr("Union"), {Engine, py::str});
    ClassBuilder(m, "DatabaseAdapter")
        .doc("Initializes a database engine and session using SQLAlchemy.\n\n"
             "Provides a scoped session and a base query property for interacting with the database.")
        .attr("engine", nb::none())
        .attr("db", nb::none())
        .attr("base", m.attr("declarative_base")())
        .attr("_engines", nb::dict())
        .attr("_session_makers", nb::dict())
        .def(Function("initialize",
                      {arg("cls"), arg("engine_or_url", engine_or_url), arg_default("pool_size", nb::int_(50), py::int_),
                       arg_default("max_overflow", nb::int_(0), py::int_),
                       arg_default("autocommit", nb::bool_(false), py::bool_),
                       arg_default("autoflush", nb::bool_(true), py::bool_)},
                      adapter_initialize)
                 .closure(nb::make_tuple(query_property))
                 .doc("Creates a new database engine and session.\n\n"
                      "Must provide either an engine or a database URL. A URL is served by one engine per URL and "
                      "pool settings in each process, made at its first use; every call makes a new scoped session "
                      "factory.\n\n"
                      "Args:\n"
                      "    engine_or_url: An SQLAlchemy engine, or the database URL.\n"
                      "    pool_size: Connections the pool of a URL's engine keeps.\n"
                      "    max_overflow: Connections it may open beyond pool_size.\n"
                      "    autocommit: The sessions' autocommit setting.\n"
                      "    autoflush: The sessions' autoflush setting.")
                 .returns(nb::none()),
             As::Class)
        .def(Function("has_table", {arg("cls"), arg("table_name", py::str)}, adapter_has_table)
                 .doc("Check if a table exists in the database.")
                 .returns(py::bool_),
             As::Class)
        .build();

    Function("_create_versioning_table", {arg("db_engine", Engine)}, create_versioning_table)
        .doc("Create the database_versions table if it doesn't exist using Operations API.")
        .returns(nb::none())
        .define(m);
    Function("_get_versions", {arg("db_engine", Engine)}, get_versions)
        .doc("The version table's first row, or None when it has none.")
        .define(m);
    Function("_open_session", {}, open_session).doc("A new session of the start-up's session factory.").define(m);
}
