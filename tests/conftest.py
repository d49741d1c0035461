"""What many tests share; a group's own fixtures sit in the conftest.py beside its tests.

- fresh interpreters and the README: `fresh_python` (code run in a new interpreter, its
  output), `readme_blocks` (the README's Python blocks) and `load_order` (the package's
  modules in the order their imports start);
- served apps: `free_port` and `uvicorn_serving` (an app served by uvicorn in a process of
  its own, stopped when the test ends);
- the servers' check: a run that needs PostgreSQL or Redis checks it answers before the
  first test, and fails naming it (or skips its tests, VORN_TEST_ALLOW_SKIP=1);
- Redis: `redis_server`, the server of VORN_TEST_REDIS_URL;
- PostgreSQL, the server of VORN_TEST_PG_URL: throw-away databases (`database_factory`,
  `pg_database_url`, `empty_database`), the catalogue reader (`pg_catalog`,
  `pg_catalog_at`), the server's end of other connections (`close_connections`) and the
  authentication store's process-wide state reset (`store_state`).
"""

import contextlib
import os
import re
import socket
import subprocess
import sys
import textwrap
import time
import typing
import uuid
from pathlib import Path

import pytest

# ---------------------------------------------------------------- fresh interpreters and the README


def run_python(code: str) -> str:
    """Runs code in a fresh interpreter and returns its standard output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if result.returncode != 0:
        raise AssertionError(f"exit status {result.returncode}\n{result.stderr}")
    return result.stdout


@pytest.fixture
def fresh_python():
    return run_python


README = Path(__file__).resolve().parents[1] / "README.md"


def _readme_blocks(section: str | None = None) -> list[str]:
    """The README's Python blocks, in order: all of them, or those of the `## section` named."""
    text = README.read_text()
    if section is not None:
        text = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", text, re.S)


@pytest.fixture
def readme_blocks():
    return _readme_blocks


# A finder kept first on sys.meta_path sees each module of the package when its
# import starts (sys.modules is ordered by when each one finished, for Python
# packages as for these). The package root puts its own importer first while it
# loads; the audit event that every import raises before the finders are asked
# moves the recorder back in front.
_RECORDING = """
import json, sys
by_root = [m for m in sys.modules if m.startswith("vorn_core")]
started = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vorn_core"):
            started.append(name)
recorder = Recorder()
def keep_first(event, args):
    if event == "import" and sys.meta_path[0] is not recorder:
        sys.meta_path.remove(recorder)
        sys.meta_path.insert(0, recorder)
sys.meta_path.insert(0, recorder)
sys.addaudithook(keep_first)
report = {}
"""
_RECORDED = """
loaded = [m for m in sys.modules if m.startswith("vorn_core")]
print(json.dumps({"started": started, "by_root": by_root, "loaded": loaded, "report": report}))
"""


@pytest.fixture
def load_order():
    """load_order(code, root_first=True) runs `code` in a fresh interpreter
    while recording the package's modules as their imports start. With
    `root_first` the package root is imported before recording begins. Answers
    `started` (in order), `by_root` (what the root loaded), `loaded` (every
    module of the package at the end) and `report` (what `code` put in the
    dict `report`)."""
    import json
    from types import SimpleNamespace

    def run(code: str, root_first: bool = True) -> SimpleNamespace:
        source = ("import vorn_core\n" if root_first else "") + _RECORDING + textwrap.dedent(code) + _RECORDED
        return SimpleNamespace(**json.loads(run_python(source)))

    return run


# ---------------------------------------------------------------- served apps


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def free_port():
    """free_port() answers a loopback port that nothing listens on now."""
    return _free_port


@contextlib.contextmanager
def _uvicorn_serving(app_dir, target, log_path, env=None, options=()):
    """Serves `target` ("module:app") from `app_dir` with uvicorn in a process
    of its own on a free loopback port; yields the base URL once the app
    answers. The server's output goes to `log_path`; `options` are further
    uvicorn options (a later one wins)."""
    import httpx

    port = _free_port()
    env = {**os.environ, **(env or {}), "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "--app-dir", str(app_dir), target,
             "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning", *options],
            env=env,
            stdout=log,
            stderr=subprocess.STDOUT,
        )  # fmt: skip
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"{target} exited:\n" + open(log_path).read())
            try:
                httpx.get(base + "/openapi.json", timeout=1)
                break
            except httpx.TransportError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        yield base
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="session")
def uvicorn_serving():
    return _uvicorn_serving


# ---------------------------------------------------------------- the servers' check
#
# A run that collects tests needing PostgreSQL or Redis checks it before the
# first test: one that does not answer fails the run, with one line naming it,
# so a machine without the servers never passes with the store untested. With
# VORN_TEST_ALLOW_SKIP=1 the tests that need it are skipped instead.
ALLOW_SKIP = os.environ.get("VORN_TEST_ALLOW_SKIP") == "1"


def _pg_unreachable():
    """Why the test server does not answer (None when it does)."""
    from sqlalchemy import exc, text
    from sqlalchemy.engine import make_url

    server = make_url(PG_SERVER_URL)
    admin = _admin_engine(server)
    try:
        with admin.connect() as connection:
            connection.execute(text("SELECT 1"))
    except exc.OperationalError as error:
        reason = str(error.orig).strip().splitlines()[0]
        return f"no PostgreSQL server answers at {server.render_as_string(hide_password=True)} ({reason})"
    finally:
        admin.dispose()
    return None


def _redis_unreachable():
    import redis

    server = _redis_server()
    client = redis.Redis(**server._asdict(), socket_connect_timeout=5, socket_timeout=5)
    try:
        client.ping()
    except redis.RedisError as error:
        return f"no Redis server answers at {server.host}:{server.port} ({error})"
    finally:
        client.close()
    return None


# The fixture through which tests reach each server, and its check.
_SERVERS = {"database_factory": _pg_unreachable, "redis_server": _redis_unreachable}
_unreachable = {}


def pytest_collection_finish(session):
    needed = {name for item in session.items for name in getattr(item, "fixturenames", ()) if name in _SERVERS}
    for fixture in sorted(needed):
        _unreachable[fixture] = _SERVERS[fixture]()
        if _unreachable[fixture] and not ALLOW_SKIP:
            pytest.exit(
                f"{_unreachable[fixture]}: start it (scripts/services.sh) or set VORN_TEST_ALLOW_SKIP=1 to skip "
                "the tests that need it",
                returncode=pytest.ExitCode.INTERRUPTED,
            )


def _require_server(fixture):
    """Skips (VORN_TEST_ALLOW_SKIP=1) or fails the test when the server was
    found unreachable at collection (or is now, for a run that did not check)."""
    if fixture not in _unreachable:
        _unreachable[fixture] = _SERVERS[fixture]()
    reason = _unreachable[fixture]
    if reason:
        (pytest.skip if ALLOW_SKIP else pytest.fail)(reason)


# ---------------------------------------------------------------- Redis
#
# The Redis server of the cache's tests: the one scripts/services.sh starts,
# or the one named by VORN_TEST_REDIS_URL (redis://[:PASSWORD@]HOST[:PORT]; the
# tests choose their own database numbers).
REDIS_SERVER_URL = os.environ.get("VORN_TEST_REDIS_URL", "redis://127.0.0.1:6379")


class RedisServer(typing.NamedTuple):
    host: str
    port: int
    password: str | None


def _redis_server():
    """REDIS_SERVER_URL read, or a usage error that names what is wrong with it."""
    from urllib.parse import unquote, urlsplit

    try:
        url = urlsplit(REDIS_SERVER_URL)
        if url.scheme != "redis" or not url.hostname or url.path not in ("", "/") or url.query:
            raise ValueError("expected redis://[:PASSWORD@]HOST[:PORT]")
        return RedisServer(url.hostname, url.port or 6379, unquote(url.password) if url.password else None)
    except ValueError as error:
        pytest.exit(f"VORN_TEST_REDIS_URL={REDIS_SERVER_URL!r} names no Redis server ({error})",
                    returncode=pytest.ExitCode.USAGE_ERROR)  # fmt: skip


@pytest.fixture(scope="session")
def redis_server():
    """The Redis server the tests use (host, port, password), once it answered."""
    _require_server("redis_server")
    return _redis_server()


# ---------------------------------------------------------------- PostgreSQL
#
# One throw-away database per test session on the server the project's
# scripts start (127.0.0.1:5432, user postgres, trust authentication), or on
# the server named by VORN_TEST_PG_URL (a SQLAlchemy URL whose database is
# used only to create and drop the test database).

PG_SERVER_URL = os.environ.get("VORN_TEST_PG_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/postgres")


def _admin_engine(url):
    from sqlalchemy import create_engine
    from sqlalchemy.pool import NullPool

    return create_engine(url, isolation_level="AUTOCOMMIT", poolclass=NullPool, connect_args={"connect_timeout": 5})


_OTHERS = "FROM pg_stat_activity WHERE datname = :db AND pid <> pg_backend_pid()"


def _terminate_others(connection, database):
    """Ends every other connection to `database`; answers how many there were."""
    from sqlalchemy import text

    return len(connection.execute(text(f"SELECT pg_terminate_backend(pid) {_OTHERS}"), {"db": database}).all())


@pytest.fixture(scope="session")
def database_factory():
    """Makes throw-away databases on the test server: each call answers the
    SQLAlchemy URL (text, password included) of a new database, dropped at the
    end of the session with any connection left to it."""
    from sqlalchemy import text
    from sqlalchemy.engine import make_url

    _require_server("database_factory")
    server = make_url(PG_SERVER_URL)
    admin = _admin_engine(server)
    made = []

    def make():
        name = "vorn_test_" + uuid.uuid4().hex[:16]
        with admin.connect() as connection:
            connection.execute(text(f'CREATE DATABASE "{name}"'))
        made.append(name)
        return server.set(database=name).render_as_string(hide_password=False)

    try:
        yield make
    finally:
        with admin.connect() as connection:
            for name in made:
                _terminate_others(connection, name)
                connection.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
        admin.dispose()


@pytest.fixture(scope="session")
def pg_database_url(database_factory):
    """URL of the database made for this test session."""
    return database_factory()


@pytest.fixture
def empty_database(pg_database_url):
    """The session's database with every table gone: other connections to it
    are ended first, so nothing a previous test left open can block the reset."""
    from sqlalchemy import text

    engine = _admin_engine(pg_database_url)
    try:
        with engine.connect() as connection:
            _terminate_others(connection, engine.url.database)
            connection.execute(text("DROP SCHEMA public CASCADE"))
            connection.execute(text("CREATE SCHEMA public"))
    finally:
        engine.dispose()
    return pg_database_url


def _close_connections(url):
    """Ends every other connection to the database at `url`, as a restart or a fail-over
    of the server would, and waits (5 s at most) until the server has let them go: a
    connection whose backend is still there could answer one more statement."""
    from sqlalchemy import text

    engine = _admin_engine(url)
    database = engine.url.database
    try:
        with engine.connect() as connection:
            ended = _terminate_others(connection, database)
            deadline = time.monotonic() + 5
            while connection.execute(text(f"SELECT count(*) {_OTHERS}"), {"db": database}).scalar():
                assert time.monotonic() < deadline, "the server did not end the connections in 5 s"
                time.sleep(0.01)
    finally:
        engine.dispose()
    return ended


@pytest.fixture(scope="session")
def close_connections():
    """close_connections(url) ends the server side of every other connection to that
    database and answers how many there were."""
    return _close_connections


def _rows(engine, sql, params):
    """Runs SQL through `engine` and answers the rows of its result as tuples."""
    from sqlalchemy import text

    with engine.connect() as connection:
        result = connection.execute(text(sql), params)
        return [tuple(row) for row in result] if result.returns_rows else []


@pytest.fixture
def pg_catalog(pg_database_url):
    """Runs SQL on the test database (in autocommit mode) and answers the rows
    of its result as tuples, so that tests read what PostgreSQL itself holds."""
    engine = _admin_engine(pg_database_url)
    yield lambda sql, **params: _rows(engine, sql, params)
    engine.dispose()


@pytest.fixture(scope="session")
def pg_catalog_at():
    """pg_catalog for the database at any URL: pg_catalog_at(url, sql, **params)."""

    def query(url, sql, **params):
        engine = _admin_engine(url)
        try:
            return _rows(engine, sql, params)
        finally:
            engine.dispose()

    return query


@pytest.fixture
def store_state():
    """Puts the authentication store's process-wide state back to its
    never-used form around a test: no settings object, no adapter engine or
    session factory, no start-up engine. Engines the test left are disposed."""

    def reset():
        from vorn_core.authentication import config, database

        config.AuthenticationDbSettings._instance = None
        adapter = database.DatabaseAdapter
        engines = list(adapter.__dict__.get("_engines", {}).values())
        engines += [adapter.engine, getattr(database, "engine", None)]
        for engine in engines:
            if hasattr(engine, "dispose"):
                engine.dispose()
        for cache in ("_engines", "_session_makers"):
            if cache in adapter.__dict__:
                getattr(adapter, cache).clear()
        adapter.engine = None
        adapter.db = None
        for name in ("engine", "session"):
            database.__dict__.pop(name, None)

    reset()
    yield
    reset()
