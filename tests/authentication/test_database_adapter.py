import inspect
import threading

import pytest
import sqlalchemy
from sqlalchemy import Column, Integer, text
from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, declarative_base, scoped_session

from vorn_core.authentication.database import DatabaseAdapter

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
    import vorn_core.authentication.database as database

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
