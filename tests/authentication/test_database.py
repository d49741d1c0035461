"""The database module: the adapter every SQLAlchemy repository binds through,
and the store's start-up (migrations, engine and session factory, get_db)."""

import datetime
import inspect
import logging
import threading
import types

import pytest
import sqlalchemy
from sqlalchemy import Column, Integer, text
from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, declarative_base, scoped_session

import vorn_core.authentication.database as database
from vorn_core.authentication.database import DatabaseAdapter, get_db, initialize_authentication_db
from vorn_core.exception.base import UninitializedException

pytestmark = pytest.mark.usefixtures("store_state")


class Repository:
    """Binds the way every SQLAlchemy repository of the store does."""

    def __init__(self, engine_or_url, pool_size=50, max_overflow=0, autoflush=True):
        adapter = DatabaseAdapter()
        adapter.initialize(engine_or_url=engine_or_url, pool_size=pool_size, max_overflow=max_overflow, autoflush=autoflush)
        self.db = adapter.db

    def ping(self):
        with self.db() as session:
            return session.execute(text("SELECT 1")).scalar()


def connections_to(pg_catalog):
    [(count,)] = pg_catalog("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")
    return count


def test_class_shape():
    assert database.__doc__ == "Database adapter."
    assert DatabaseAdapter.__doc__.startswith("Initializes a database engine and session using SQLAlchemy.")
    assert "Provides a scoped session and a base query property" in DatabaseAdapter.__doc__
    assert DatabaseAdapter.__bases__ == (object,)
    names = [n for n in vars(DatabaseAdapter) if not n.startswith("__")]
    assert names[:3] == ["engine", "db", "base"]
    assert isinstance(vars(DatabaseAdapter)["initialize"], classmethod)
    assert isinstance(vars(DatabaseAdapter)["has_table"], classmethod)
    params = inspect.signature(DatabaseAdapter.initialize).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("engine_or_url", inspect.Parameter.empty), ("pool_size", 50), ("max_overflow", 0),
        ("autocommit", False), ("autoflush", True),
    ]  # fmt: skip
    assert DatabaseAdapter.initialize.__doc__.startswith("Creates a new database engine and session.")
    assert "Must provide either an engine or a database URL." in DatabaseAdapter.initialize.__doc__
    assert DatabaseAdapter.has_table.__doc__.startswith("Check if a table exists in the database.")
    # the one declarative base of the store's mapped classes
    assert isinstance(DatabaseAdapter.base.metadata, sqlalchemy.MetaData)
    assert DatabaseAdapter.base.registry is not None


def test_url_makes_an_engine_with_the_pool_settings(pg_database_url):
    DatabaseAdapter.initialize(pg_database_url)
    engine = DatabaseAdapter.engine
    assert isinstance(engine, Engine)
    assert engine.url.render_as_string(hide_password=False) == pg_database_url
    assert (engine.pool.size(), engine.pool._max_overflow) == (50, 0)
    assert isinstance(DatabaseAdapter.db, scoped_session)
    session = DatabaseAdapter.db()
    assert session.bind is engine and session.autoflush is True

    DatabaseAdapter.initialize(pg_database_url, pool_size=3, max_overflow=2, autoflush=False)
    assert DatabaseAdapter.engine is not engine
    assert (DatabaseAdapter.engine.pool.size(), DatabaseAdapter.engine.pool._max_overflow) == (3, 2)
    assert DatabaseAdapter.db().autoflush is False


def test_one_engine_per_url_and_pool_settings_but_a_factory_per_call(pg_database_url):
    first, second = Repository(pg_database_url), Repository(pg_database_url)
    assert first.db is not second.db
    assert first.db().bind is second.db().bind is DatabaseAdapter.engine
    assert DatabaseAdapter.db is second.db
    # the first repository keeps working through its own factory
    assert first.ping() == 1 and second.ping() == 1
    # ...whose sessions share one class: one sessionmaker per URL engine and session settings
    assert first.db.session_factory is second.db.session_factory
    assert type(first.db()) is type(second.db()) and first.db() is not second.db()
    third = Repository(pg_database_url, autoflush=False)
    assert third.db.session_factory is not first.db.session_factory and third.db().autoflush is False


def test_an_engine_is_used_as_given(pg_database_url):
    engine = sqlalchemy.create_engine(pg_database_url, pool_size=1)
    try:
        repository = Repository(engine, pool_size=7, max_overflow=9)
        assert DatabaseAdapter.engine is engine and repository.db().bind is engine
        assert Repository(engine).db.session_factory is not repository.db.session_factory
        assert engine.pool.size() == 1
        assert repository.ping() == 1
    finally:
        engine.dispose()


def test_query_property_follows_the_newest_factory(pg_database_url):
    Other = declarative_base()

    class Probe(Other):
        __tablename__ = "probe"
        id = Column(Integer, primary_key=True)

    query = vars(DatabaseAdapter.base)
    Repository(pg_database_url)
    first = query["query"]
    assert first.__get__(None, Probe).session is DatabaseAdapter.db()
    newest = Repository(pg_database_url)
    assert vars(DatabaseAdapter.base)["query"].__get__(None, Probe).session is newest.db()
    # a repository is built per guarded request: no class is made for each property
    assert type(query["query"]) is type(first) and query["query"] is not first


def test_sessions_are_per_thread_and_reused_on_one_thread(pg_database_url):
    repository = Repository(pg_database_url)
    here = repository.db()
    assert repository.db() is here
    with here:
        pass
    assert repository.db() is here  # closed, not removed from the registry
    there = []
    worker = threading.Thread(target=lambda: there.append(repository.db()))
    worker.start()
    worker.join()
    assert isinstance(there[0], Session) and there[0] is not here


def test_has_table(empty_database, pg_catalog):
    pg_catalog("CREATE TABLE present (id integer)")
    DatabaseAdapter.initialize(empty_database)
    assert DatabaseAdapter.has_table("present") is True
    assert DatabaseAdapter.has_table("absent") is False


def test_has_table_before_initialize_is_the_inspection_error():
    with pytest.raises(sqlalchemy.exc.NoInspectionAvailable):
        DatabaseAdapter.has_table("clients")


@pytest.mark.parametrize(
    "url, error",
    [
        ("not a url", sqlalchemy.exc.ArgumentError),
        ("nosuchdialect://u@h/db", sqlalchemy.exc.NoSuchModuleError),
    ],
)
def test_engine_errors_pass_through_and_keep_the_state(pg_database_url, url, error):
    Repository(pg_database_url)
    engine, db = DatabaseAdapter.engine, DatabaseAdapter.db
    with pytest.raises(error):
        Repository(url)
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == (engine, db)


def test_many_constructions_keep_the_server_connection_count_bounded(pg_database_url, pg_catalog):
    before = connections_to(pg_catalog)
    # as many live repositories as the server allows connections, and more
    repositories = [Repository(pg_database_url) for _ in range(300)]
    assert all(repository.ping() == 1 for repository in repositories)
    # one pool serves them all; sessions hand their connection back on close
    assert connections_to(pg_catalog) - before <= 1


def test_a_forked_child_never_shares_the_parents_connections(pg_database_url):
    import os
    import signal
    import time
    import warnings

    parent = Repository(pg_database_url)
    with parent.db() as session:
        parent_backend = session.execute(text("SELECT pg_backend_pid()")).scalar()
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads about
        child = os.fork()
    if child == 0:  # pragma: no cover - the child reports through the pipe and leaves at once
        try:
            with Repository(pg_database_url).db() as session:
                answer = str(session.execute(text("SELECT pg_backend_pid()")).scalar())
        except BaseException as error:
            answer = repr(error)
        os.write(write_end, answer.encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 60
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:  # a child stuck on a lock it inherited must not hang the run
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            break
        time.sleep(0.02)
    with os.fdopen(read_end) as pipe:
        child_backend = pipe.read()
    assert child_backend.isdigit(), child_backend
    assert int(child_backend) != parent_backend
    assert parent.ping() == 1


# ---------------------------------------------------------------- start-up

VERSION_TABLE = "vorn_auth_database_versions"


def settings(url):
    return types.SimpleNamespace(database_authentication_url=url)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and r.name == "root"]


def test_module_shape():
    functions = [n for n, v in vars(database).items() if callable(v) and getattr(v, "__module__", None) == database.__name__]
    functions.remove("_open_session")  # what get_db hands out
    assert functions == ["initialize_authentication_db", "get_db", "DatabaseAdapter", "_create_versioning_table", "_get_versions"]
    assert initialize_authentication_db.__doc__ == "Initialize the database engine and session."
    assert get_db.__doc__.startswith("Get a database session.")
    assert list(inspect.signature(initialize_authentication_db).parameters) == ["settings"]
    assert inspect.isgeneratorfunction(get_db)
    assert isinstance(database.base, type)  # a declarative base of its own, not the repositories'
    assert database.base is not database.DatabaseAdapter.base


def test_first_start_up_on_an_empty_database(empty_database, pg_catalog, caplog):
    before = datetime.datetime.now()
    with caplog.at_level(logging.DEBUG):
        assert initialize_authentication_db(settings(empty_database)) is None
    log = messages(caplog)
    assert log[:2] == ["Creating database_versions table", "Created database_versions table"]
    assert log[2:] == [
        "Running migration: V1_init_table_auth.py", "doing database migration",
        "Created clients table", "Created users table", "Created tokens table",
        "Created third_party_integration_auths table",
        "Migration 1 applied.", "Recorded migration v1 in database_versions table.",
    ]  # fmt: skip
    [(row_id, version, description, applied_at)] = pg_catalog(f"SELECT * FROM {VERSION_TABLE}")
    assert (row_id, version, description) == (1, 1, "Create initial tables for authentication")
    assert before - datetime.timedelta(seconds=1) <= applied_at <= datetime.datetime.now()

    columns = pg_catalog(
        "SELECT column_name, data_type, is_nullable FROM information_schema.columns"
        " WHERE table_name = :t ORDER BY ordinal_position",
        t=VERSION_TABLE,
    )
    assert columns == [
        ("id", "integer", "NO"), ("version", "integer", "NO"), ("description", "character varying", "YES"),
        ("applied_at", "timestamp without time zone", "YES"),
    ]  # fmt: skip
    constraints = pg_catalog(
        "SELECT c.contype FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid WHERE t.relname = :t ORDER BY 1",
        t=VERSION_TABLE,
    )
    assert constraints == [("p",), ("u",)]
    assert isinstance(database.engine, sqlalchemy.engine.Engine)
    assert database.engine.url.render_as_string(hide_password=False) == empty_database


def test_second_start_up_runs_nothing_and_replaces_engine_and_factory(empty_database, pg_catalog, caplog):
    initialize_authentication_db(settings(empty_database))
    engine, factory, base = database.engine, database.session, database.base
    caplog.clear()  # a run at a low log level has captured the first start-up already
    with caplog.at_level(logging.DEBUG):
        initialize_authentication_db(settings(empty_database))
    assert messages(caplog) == ["Table 'database_versions' already exists", "Skipping migration 1 (current version: 1)"]
    assert database.engine is not engine and database.session is not factory and database.base is not base
    assert pg_catalog(f"SELECT id, version FROM {VERSION_TABLE}") == [(1, 1)]


def test_a_database_already_at_version_1_gets_no_new_row_and_no_migration(empty_database, pg_catalog):
    pg_catalog(
        f"CREATE TABLE {VERSION_TABLE} (id serial PRIMARY KEY, version integer UNIQUE NOT NULL,"
        f" description varchar, applied_at timestamp); INSERT INTO {VERSION_TABLE} VALUES (1, 1, 'earlier', NULL)"
    )
    initialize_authentication_db(settings(empty_database))
    assert pg_catalog(f"SELECT * FROM {VERSION_TABLE}") == [(1, 1, "earlier", None)]
    assert pg_catalog("SELECT count(*) FROM information_schema.tables WHERE table_name = 'clients'") == [(0,)]


def test_a_version_table_without_its_row(empty_database, pg_catalog):
    initialize_authentication_db(settings(empty_database))
    pg_catalog(f"DELETE FROM {VERSION_TABLE}")
    with pytest.raises(TypeError):
        initialize_authentication_db(settings(empty_database))


def test_an_unreachable_database_is_the_library_error(empty_database):
    with pytest.raises(sqlalchemy.exc.OperationalError):
        initialize_authentication_db(settings("postgresql+psycopg2://postgres@127.0.0.1:1/nowhere"))
    # the new engine and factory are in place already
    assert database.engine.url.port == 1


@pytest.mark.parametrize(
    "url, error",
    [("not a url", sqlalchemy.exc.ArgumentError), ("nosuchdialect://h/db", sqlalchemy.exc.NoSuchModuleError)],
)
def test_unusable_urls_change_nothing(url, error):
    with pytest.raises(error):
        initialize_authentication_db(settings(url))
    assert "engine" not in vars(database) and "session" not in vars(database)


def test_get_db_before_start_up_fails_at_the_first_item():
    generator = get_db()
    with pytest.raises(UninitializedException) as info:
        next(generator)
    assert str(info.value) == "Database adapter is not initialized." and info.value.status_code == 500


def test_get_db_hands_out_one_new_session_and_closes_it(empty_database):
    initialize_authentication_db(settings(empty_database))
    pool = database.engine.pool

    first, second = get_db(), get_db()
    a, b = next(first), next(second)
    assert isinstance(a, Session) and a is not b
    assert a.bind is database.engine and a.autoflush is False
    assert a.execute(text("SELECT 1")).scalar() == 1 and pool.checkedout() == 1
    with pytest.raises(StopIteration):
        next(first)
    assert pool.checkedout() == 0 and not a.in_transaction()

    b.execute(text("SELECT 1"))
    with pytest.raises(KeyError, match="thrown in"):
        second.throw(KeyError("thrown in"))
    assert pool.checkedout() == 0


def test_fastapi_uses_get_db_as_a_yield_dependency(empty_database):
    from fastapi import Depends, FastAPI
    from fastapi.testclient import TestClient

    initialize_authentication_db(settings(empty_database))
    app = FastAPI()
    seen = []

    @app.get("/version")
    def version(db: Session = Depends(get_db)):
        seen.append(db)
        return {"version": db.execute(text(f"SELECT version FROM {VERSION_TABLE}")).scalar()}

    with TestClient(app) as client:
        assert client.get("/version").json() == {"version": 1}
        assert client.get("/version").json() == {"version": 1}
    assert len(seen) == 2 and seen[0] is not seen[1]
    assert database.engine.pool.checkedout() == 0


def test_loading_the_module_loads_settings_and_runner_but_no_migration(fresh_python):
    import json

    out = fresh_python(
        """
        import json, sys
        import vorn_core.authentication.database
        print(json.dumps([m for m in sys.modules if m.startswith("vorn_core.")]))
        """
    )
    loaded = {m for m in json.loads(out) if m.startswith("vorn_core.authentication")}
    # The package root loads the client side of the store with the API-key check; the
    # migration modules stay unloaded.
    assert not any("migration_versions" in m for m in loaded)
    assert loaded >= {
        "vorn_core.authentication",
        "vorn_core.authentication.database",
        "vorn_core.authentication.config",
        "vorn_core.authentication.security",
        "vorn_core.authentication.security.argon2",
        "vorn_core.authentication.security.hash",
        "vorn_core.authentication.database_migration",
        "vorn_core.authentication.database_migration.migration",
        "vorn_core.authentication.database_migration.base_migration",
    }
