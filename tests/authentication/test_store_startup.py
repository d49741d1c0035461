import datetime
import inspect
import logging
import types

import pytest
import sqlalchemy
from sqlalchemy import text
from sqlalchemy.orm import Session

import vorn_core.authentication.database as database
from vorn_core.authentication.database import get_db, initialize_authentication_db
from vorn_core.exception.base import UninitializedException

pytestmark = pytest.mark.usefixtures("store_state")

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
