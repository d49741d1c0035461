"""The client lookup sends its one read-only statement alone, in autocommit on the session's
own connection, where nothing can tell; everywhere else it takes SQLAlchemy's execute path.
Both give the same records, errors and log lines. A relay between the store and PostgreSQL
shows what each lookup sends."""

import socket
import threading
import time
import uuid

import psycopg2.errors
import psycopg2.extensions
import psycopg2.extras
import pytest
from sqlalchemy import create_engine, event, text
from sqlalchemy.engine import Connection
from sqlalchemy.engine import make_url

from vorn_core.authentication.client.storage.models import ClientBasic
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository

SSL_OR_GSS_REQUEST = (80877103, 80877104)


class QueryRelay:
    """Relays PostgreSQL connections to the server and records the text of every query the
    clients send (the simple protocol's 'Q' messages, which psycopg2 uses for all). A query
    whose text is in `refused` never reaches the server: the relay answers it with an error
    (SQLSTATE 57014, as for a cancelled statement), as the server would."""

    def __init__(self, server):
        self.server = server
        self.queries = []
        self.refused = set()
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, url):
        return make_url(url).set(host="127.0.0.1", port=self.listener.getsockname()[1]).render_as_string(False)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.server)
            threading.Thread(target=self._pipe, args=(upstream, client, None), daemon=True).start()
            threading.Thread(target=self._pipe, args=(client, upstream, bytearray()), daemon=True).start()

    def _pipe(self, source, target, pending):
        started = False
        try:
            while data := source.recv(65536):
                if pending is None:
                    target.sendall(data)
                    continue
                pending += data
                started, forward, reply = self._read(pending, started)
                target.sendall(forward)
                source.sendall(reply)
        except OSError:
            pass
        finally:
            for end in (source, target):
                end.close()

    def _read(self, pending, started):
        """The complete messages at the head of `pending`, taken off it: (started, what goes on to
        the server, what the relay answers itself)."""
        forward, reply = bytearray(), bytearray()
        while True:
            if not started:  # an untyped opening message: an encryption request or the start-up
                if len(pending) < 8 or len(pending) < int.from_bytes(pending[:4], "big"):
                    return started, forward, reply
                size = int.from_bytes(pending[:4], "big")
                started = int.from_bytes(pending[4:8], "big") not in SSL_OR_GSS_REQUEST
                forward += pending[:size]
                del pending[:size]
                continue
            if len(pending) < 5 or len(pending) < 1 + int.from_bytes(pending[1:5], "big"):
                return started, forward, reply
            end = 1 + int.from_bytes(pending[1:5], "big")
            query = bytes(pending[5:end]).rstrip(b"\0").decode() if pending[:1] == b"Q" else None
            if query is not None:
                self.queries.append(query)
            if query in self.refused:
                fields = b"SERROR\0VERROR\0C57014\0Mcanceling statement due to user request\0\0"
                reply += b"E" + (4 + len(fields)).to_bytes(4, "big") + fields + b"Z\0\0\0\x05I"
            else:
                forward += pending[:end]
            del pending[:end]

    def close(self):
        self.listener.close()


@pytest.fixture
def relay(store_url):
    url = make_url(store_url)
    relay = QueryRelay((url.host, url.port or 5432))
    yield relay
    relay.close()


@pytest.fixture
def stored(store_url):
    """An active client, an inactive one and an unknown id, stored through the plain store."""
    repository = SqlAlchemyClientRepository(store_url)
    active, inactive = (repository.create_client(ClientBasic(id=uuid.uuid4(), name=n, secret="s-" + n))
                        for n in ("active", "inactive"))  # fmt: skip
    engine = create_engine(store_url)
    with engine.begin() as connection:
        connection.execute(text("UPDATE clients SET is_active = false WHERE id = :id"), {"id": inactive.id})
    engine.dispose()
    return {"active": active, "inactive": None, "unknown": None}, {"active": active.id, "inactive": inactive.id,
                                                                    "unknown": uuid.uuid4()}


def lookup(repository, relay, client_id, prepare=lambda: None):
    """The lookup's answer and the queries it sent (after a first connection has read the
    server's settings, and `prepare` has run)."""
    repository.get_client_by_id(uuid.uuid4())
    prepare()
    relay.queries.clear()
    found = repository.get_client_by_id(client_id)
    return found, list(relay.queries)


def is_lookup(query):
    return query.startswith("SELECT clients.id") and "LIMIT 1" in query


def engine_on(url, plain=False, **options):
    """An engine for `url`; with `plain`, a cursor listener that keeps every lookup on
    SQLAlchemy's execute path."""
    engine = create_engine(url, **options)
    if plain:
        event.listen(engine, "before_cursor_execute", lambda *args: None)
    return engine


def test_one_statement_per_lookup(store_url, relay, stored):
    expected, ids = stored
    repository = SqlAlchemyClientRepository(relay.url(store_url))
    for case, client_id in ids.items():
        found, sent = lookup(repository, relay, client_id)
        assert found == expected[case], case
        assert len(sent) == 1 and is_lookup(sent[0]), sent
    # the connection is back out of autocommit before the pool has it again
    with repository.db().get_bind().connect() as connection:
        assert connection.connection.dbapi_connection.autocommit is False


def cursor_listener(engine, repository, seen):
    event.listen(engine, "before_cursor_execute", lambda conn, cursor, statement, *rest: seen.append(statement))


def orm_listener(engine, repository, seen):
    event.listen(repository.db.session_factory, "do_orm_execute", lambda state: seen.append(str(state.statement)))


def open_transaction(engine, repository, seen):
    repository.db().execute(text("SELECT 1"))  # the thread's session, busy when the lookup begins


def nothing(engine, repository, seen):
    pass


# Where the shortcut's conditions do not hold, the lookup takes SQLAlchemy's execute path:
# the statement inside a transaction, then ROLLBACK (the listeners see it pass).
@pytest.mark.parametrize(
    "engine_options, prepare",
    [({}, cursor_listener), ({}, orm_listener), ({}, open_transaction),
     ({"isolation_level": "REPEATABLE READ"}, nothing), ({"echo": True}, nothing)],
    ids=["cursor listener", "orm execute listener", "session in a transaction", "isolation level", "echo"],
)  # fmt: skip
def test_the_plain_path_where_the_shortcut_does_not_hold(store_url, relay, stored, engine_options, prepare):
    expected, ids = stored
    engine = create_engine(relay.url(store_url), **engine_options)
    try:
        repository = SqlAlchemyClientRepository(engine)
        for case, client_id in ids.items():
            seen = []
            found, sent = lookup(repository, relay, client_id, lambda: prepare(engine, repository, seen))
            assert found == expected[case], case
            assert len([q for q in sent if is_lookup(q)]) == 1 and sent[-1] == "ROLLBACK", sent
            if prepare in (cursor_listener, orm_listener):
                assert [q for q in seen if q.startswith("SELECT clients.id")] != [], seen
    finally:
        engine.dispose()


def logged_lookup(repository, client_id, caplog):
    caplog.clear()
    assert repository.get_client_by_id(client_id) is None
    [record] = caplog.records
    return record.getMessage()


def test_a_database_error_reads_the_same_on_both_paths(empty_database, store_state, caplog):
    engine = create_engine(empty_database)
    plain_engine = engine_on(empty_database, plain=True)
    try:
        client_id = uuid.uuid4()
        message = logged_lookup(SqlAlchemyClientRepository(engine), client_id, caplog)
        assert message.startswith("An error occurred: (psycopg2.errors.UndefinedTable)")
        assert message == logged_lookup(SqlAlchemyClientRepository(plain_engine), client_id, caplog)
        # nothing stayed open: the connection is idle, out of autocommit
        with engine.connect() as connection:
            dbapi = connection.connection.dbapi_connection
            assert (dbapi.autocommit, dbapi.get_transaction_status()) == (False, 0)
    finally:
        engine.dispose()
        plain_engine.dispose()


@pytest.mark.parametrize("plain", [False, True], ids=["shortcut", "plain"])
@pytest.mark.parametrize("retry_lost", [False, True], ids=["retry-answers", "retry-lost-too"])
def test_a_lost_connection_is_invalidated_and_the_lookup_tries_once_more(store_url, stored, pg_catalog, caplog,
                                                                        plain, retry_lost):
    expected, ids = stored
    engine = engine_on(store_url, plain, pool_size=1)
    fresh = []

    def terminate(pid):   # and wait until the server has let it go: until then it could answer once more
        pg_catalog("SELECT pg_terminate_backend(:pid)", pid=pid)
        deadline = time.monotonic() + 5
        while pg_catalog("SELECT count(*) FROM pg_stat_activity WHERE pid = :pid", pid=pid) != [(0,)]:
            assert time.monotonic() < deadline, "the server did not end the connection in 5 s"
            time.sleep(0.01)

    def lose(dbapi_connection, record):
        fresh.append(dbapi_connection.get_backend_pid())
        if retry_lost:
            terminate(fresh[-1])

    try:
        repository = SqlAlchemyClientRepository(engine)
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        with engine.connect() as connection:
            pid = connection.connection.dbapi_connection.get_backend_pid()
        terminate(pid)
        event.listen(engine.pool, "connect", lose)

        if retry_lost:
            message = logged_lookup(repository, ids["active"], caplog)
            assert message.startswith("An error occurred: (psycopg2.OperationalError) "), message
        else:
            caplog.clear()
            assert repository.get_client_by_id(ids["active"]) == expected["active"]
            assert caplog.records == []
        assert len(fresh) == 1 and pid not in fresh
        assert engine.pool.checkedout() == 0
        event.remove(engine.pool, "connect", lose)
        caplog.clear()
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        assert caplog.records == []
    finally:
        engine.dispose()


@pytest.mark.parametrize("option, characteristic", [("postgresql_readonly", "read_only"),
                                                    ("postgresql_deferrable", "deferrable")])
def test_a_connection_with_session_characteristics_takes_the_plain_path(store_url, relay, stored, pg_catalog,
                                                                         option, characteristic):
    """After a host's read-only (or deferrable) transaction psycopg2 keeps `readonly` (or
    `deferrable`) at False, and leaving autocommit then costs a statement (SET
    default_transaction_read_only TO DEFAULT) that can fail and leave the connection in
    autocommit. Refused here, it shows nothing: the lookup never turns autocommit on for such
    a connection."""
    expected, ids = stored
    relay.refused.add(f"SET default_transaction_{characteristic} TO DEFAULT")
    pg_catalog("CREATE TABLE host_rows (n integer)")
    engine = create_engine(relay.url(store_url), pool_size=1, max_overflow=0)
    try:
        with engine.connect().execution_options(**{option: True}) as connection:
            connection.execute(text("SELECT 1"))
        repository = SqlAlchemyClientRepository(engine)
        for case, client_id in ids.items():
            assert repository.get_client_by_id(client_id) == expected[case], case
        with engine.connect() as connection:
            assert connection.connection.dbapi_connection.autocommit is False
            connection.execute(text("INSERT INTO host_rows VALUES (1)"))
            connection.rollback()
        assert pg_catalog("SELECT count(*) FROM host_rows") == [(0,)]
    finally:
        engine.dispose()


class FailingRestore(psycopg2.extensions.connection):
    """A host's connection class whose way back out of autocommit fails once when armed, as
    a statement that a change of session characteristics sends can fail."""

    armed = False

    @property
    def autocommit(self):
        return psycopg2.extensions.connection.autocommit.__get__(self)

    @autocommit.setter
    def autocommit(self, value):
        if not value and FailingRestore.armed:
            FailingRestore.armed = False
            raise psycopg2.errors.QueryCanceled("canceling statement due to user request")
        psycopg2.extensions.connection.autocommit.__set__(self, value)


@pytest.mark.parametrize("table", [True, False], ids=["after the read", "after the lookup's own error"])
def test_a_failed_restore_never_pools_the_connection(store_url, stored, pg_catalog, caplog, table):
    expected, ids = stored
    engine = create_engine(store_url, pool_size=1, max_overflow=0,
                           connect_args={"connection_factory": FailingRestore})  # fmt: skip
    try:
        repository = SqlAlchemyClientRepository(engine)
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        with engine.connect() as connection:
            first = connection.connection.dbapi_connection
        if not table:
            pg_catalog("ALTER TABLE clients RENAME TO clients_away")
        FailingRestore.armed = True
        try:
            message = logged_lookup(repository, ids["active"], caplog)
        finally:
            if not table:
                pg_catalog("ALTER TABLE clients_away RENAME TO clients")
        assert not FailingRestore.armed
        # the plain path's answer to the same failure; the lookup's own error comes first
        cause = "(psycopg2.errors.QueryCanceled)" if table else "(psycopg2.errors.UndefinedTable)"
        assert message.startswith("An error occurred: " + cause), message
        assert first.closed
        with engine.connect() as connection:
            dbapi = connection.connection.dbapi_connection
            assert dbapi is not first and dbapi.autocommit is False
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
    finally:
        FailingRestore.armed = False
        engine.dispose()


class Interrupted(BaseException):
    """An exit exception such as a green thread's time-out."""


@pytest.mark.parametrize("plain", [False, True], ids=["shortcut", "plain"])
def test_an_exit_exception_inside_the_driver_reaches_the_caller(store_url, stored, plain):
    """psycopg2 closes its connection when its wait callback raises; the exception still
    reaches the caller as it is, and the next lookup reconnects."""
    expected, ids = stored
    engine = engine_on(store_url, plain, pool_size=1, max_overflow=0)
    armed = []

    def wait(connection):
        if armed:
            armed.clear()
            raise Interrupted()
        psycopg2.extras.wait_select(connection)

    try:
        repository = SqlAlchemyClientRepository(engine)
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        psycopg2.extensions.set_wait_callback(wait)
        armed.append(True)
        with pytest.raises(Interrupted):
            repository.get_client_by_id(ids["active"])
        psycopg2.extensions.set_wait_callback(None)
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        with engine.connect() as connection:
            assert connection.connection.dbapi_connection.autocommit is False
    finally:
        psycopg2.extensions.set_wait_callback(None)
        engine.dispose()


def test_a_missing_sqlalchemy_member_leaves_the_plain_path(store_url, relay, stored, monkeypatch):
    """Another SQLAlchemy may lack a member the shortcut reads: the lookup still finds every
    client, through SQLAlchemy's execute path."""
    expected, ids = stored
    monkeypatch.delattr(Connection, "_handle_dbapi_exception")
    engine = create_engine(relay.url(store_url))
    try:
        repository = SqlAlchemyClientRepository(engine)
        for case, client_id in ids.items():
            found, sent = lookup(repository, relay, client_id)
            assert found == expected[case], case
            assert len([q for q in sent if is_lookup(q)]) == 1 and sent[-1] == "ROLLBACK", sent
    finally:
        engine.dispose()


POISONED = "poisoned"


def refuse_poisoned(value, cursor):
    if value == POISONED:
        raise ValueError("a value this host refuses to read")
    return value


@pytest.mark.parametrize("plain", [False, True], ids=["shortcut", "plain"])
def test_a_host_typecaster_error_keeps_the_connection(store_url, stored, caplog, plain):
    """A host's typecaster that raises on the lookup's row is the host's error, not the
    connection's: the lookup logs it and answers no client, as SQLAlchemy's execute path does,
    and the connection, idle and out of autocommit again, goes back to the pool."""
    expected, ids = stored
    repository = SqlAlchemyClientRepository(store_url)
    poisoned = repository.create_client(ClientBasic(id=uuid.uuid4(), name=POISONED, secret="s-poisoned"))
    varchar = psycopg2.extensions.new_type((1043,), "REFUSING_VARCHAR", refuse_poisoned)
    engine = engine_on(store_url, plain)
    connects = []

    def on_connect(dbapi_connection, record):
        connects.append(dbapi_connection)
        psycopg2.extensions.register_type(varchar, dbapi_connection)

    event.listen(engine, "connect", on_connect)
    try:
        repository = SqlAlchemyClientRepository(engine)
        assert repository.get_client_by_id(ids["active"]) == expected["active"]
        caplog.clear()
        answers = [repository.get_client_by_id(client_id)
                   for _ in range(25) for client_id in (poisoned.id, ids["active"])]  # fmt: skip
        assert answers == [None, expected["active"]] * 25
        assert [r.getMessage() for r in caplog.records] == ["An error occurred: a value this host refuses to read"] * 25
        assert len(connects) <= 1
        with engine.connect() as connection:
            dbapi = connection.connection.dbapi_connection
            assert (dbapi.autocommit, dbapi.get_transaction_status()) == (False, 0)
    finally:
        engine.dispose()
