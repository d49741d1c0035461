import datetime
import logging
import threading
import uuid

import pytest
from sqlalchemy import exc

from vorn_core.authentication.client.storage.models import ClientBasic, ClientModel
from vorn_core.authentication.client.storage.repository.base_repository import BaseRepository
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.database import DatabaseAdapter


@pytest.fixture
def repository(store_url):
    return SqlAlchemyClientRepository(store_url)


def test_is_the_client_repository_with_its_documented_shape():
    import inspect

    assert issubclass(SqlAlchemyClientRepository, BaseRepository)
    assert SqlAlchemyClientRepository.__doc__ == "SQLAlchemy client repository."
    assert SqlAlchemyClientRepository.__module__ == "vorn_core.authentication.client.storage.repository.sqlalchemy.repository"
    signature = inspect.signature(SqlAlchemyClientRepository)
    assert [(p.name, p.default) for p in signature.parameters.values()] == [
        ("engine_or_url", inspect.Parameter.empty),
        ("pool_size", 50),
        ("max_overflow", 0),
        ("autoflush", True),
    ]
    assert SqlAlchemyClientRepository.__init__.__doc__ == "Initialize the repository."


def test_created_client_round_trips(repository, caplog):
    client = ClientBasic(id=uuid.uuid4(), name="billing", secret="secret-value")
    before = datetime.datetime.now()
    created = repository.create_client(client)
    after = datetime.datetime.now()

    assert type(created) is ClientModel
    assert (created.id, created.name, created.secret, created.is_active) == (client.id, "billing", "secret-value", True)
    assert before <= created.created_at <= after
    assert created.created_at.tzinfo is None

    found = repository.get_client_by_id(client.id)
    assert found == created
    assert caplog.records == []


def test_creation_time_is_taken_per_insert(repository, make_client):
    first = make_client(repository)
    second = make_client(repository)
    assert second.created_at > first.created_at


def test_create_reads_only_identity_of_its_argument(repository):
    inactive = ClientModel(id=uuid.uuid4(), name="n", secret="s", is_active=False,
                           created_at=datetime.datetime(2001, 1, 1))
    created = repository.create_client(inactive)
    assert created.is_active is True
    assert created.created_at.year != 2001


@pytest.mark.parametrize("clash", ["id", "name", "secret"])
def test_duplicate_client_is_refused_and_first_kept(repository, make_client, caplog, clash):
    first = make_client(repository)
    values = {"id": uuid.uuid4(), "name": "other", "secret": "other-secret"}
    values[clash] = getattr(first, clash)

    with pytest.raises(exc.IntegrityError) as raised:
        repository.create_client(ClientBasic(**values))

    if clash != "secret":  # (the database itself names the value that clashes)
        assert "other-secret" not in str(raised.value)
    assert caplog.records == []
    # The thread's session is usable again and nothing of the failed write stayed.
    assert repository.get_client_by_id(first.id) == first
    if clash != "id":
        assert repository.get_client_by_id(values["id"]) is None
    other = make_client(repository)
    assert repository.get_client_by_id(other.id) == other


def test_unknown_and_inactive_clients_are_not_found(repository, make_client, caplog, store_url):
    from sqlalchemy import create_engine, text

    client = make_client(repository)
    engine = create_engine(store_url)
    with engine.begin() as connection:
        connection.execute(text("UPDATE clients SET is_active = false WHERE id = :id"), {"id": client.id})
        other = uuid.uuid4()
        connection.execute(text("INSERT INTO clients (id, name, secret) VALUES (:id, 'null-flag', 'x')"), {"id": other})
    engine.dispose()

    caplog.set_level(logging.DEBUG)
    assert repository.get_client_by_id(uuid.uuid4()) is None
    assert repository.get_client_by_id(client.id) is None
    assert repository.get_client_by_id(other) is None
    assert caplog.records == []


def test_lookup_on_unreachable_database_logs_and_answers_none(unreachable_url, store_state, caplog):
    repository = SqlAlchemyClientRepository(unreachable_url)
    assert repository.get_client_by_id(uuid.uuid4()) is None

    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert errors[0].name == "root"
    assert errors[0].getMessage().startswith("An error occurred: ")
    assert "OperationalError" in errors[0].getMessage() or "connect" in errors[0].getMessage()


def test_lookup_before_the_table_exists_logs_and_answers_none(empty_database, store_state, caplog):
    repository = SqlAlchemyClientRepository(empty_database)
    assert repository.get_client_by_id(uuid.uuid4()) is None
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert "clients" in caplog.records[0].getMessage()
    # The session was rolled back and closed: the next call on this thread runs anew.
    assert repository.get_client_by_id(uuid.uuid4()) is None
    assert len(caplog.records) == 2


def test_lookup_absorbs_a_record_that_does_not_validate(repository, store_url, caplog):
    from sqlalchemy import create_engine, text

    client_id = uuid.uuid4()
    engine = create_engine(store_url)
    with engine.begin() as connection:
        connection.execute(text("INSERT INTO clients (id, name, secret, is_active) VALUES (:id, NULL, 'x', true)"),
                           {"id": client_id})
    engine.dispose()

    assert repository.get_client_by_id(client_id) is None
    [record] = caplog.records
    assert record.getMessage().startswith("An error occurred: ")
    assert "ClientModel" in record.getMessage()


def test_lookup_lets_errors_other_than_exception_pass(repository, make_client, monkeypatch):
    client = make_client(repository)

    class Stop(BaseException):
        pass

    def refuse(*args, **kwargs):
        raise Stop

    monkeypatch.setattr(ClientModel, "model_validate", refuse)
    with pytest.raises(Stop):
        repository.get_client_by_id(client.id)


def test_each_thread_uses_its_own_session_closed_after_each_call(repository, make_client):
    client = make_client(repository)
    session = repository.db()
    assert repository.get_client_by_id(client.id) == client
    assert repository.db() is session
    assert not session.in_transaction()
    assert list(session) == []

    seen = {}

    def work():
        seen["found"] = repository.get_client_by_id(client.id)
        seen["session"] = repository.db()

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    assert seen["found"] == client
    assert seen["session"] is not session


def test_repositories_keep_their_own_session_factory(store_url, make_client):
    first = SqlAlchemyClientRepository(store_url)
    assert first.db is DatabaseAdapter.db
    second = SqlAlchemyClientRepository(store_url)
    assert second.db is DatabaseAdapter.db
    assert first.db is not second.db
    client = make_client(first)
    assert first.get_client_by_id(client.id) == client
    assert second.get_client_by_id(client.id) == client


def test_repository_over_an_engine_uses_that_engine(store_url, make_client):
    from sqlalchemy import create_engine

    engine = create_engine(store_url)
    try:
        repository = SqlAlchemyClientRepository(engine, pool_size=1, max_overflow=7)
        assert DatabaseAdapter.engine is engine
        client = make_client(repository)
        assert repository.get_client_by_id(client.id) == client
        assert repository.db().get_bind() is engine
    finally:
        engine.dispose()


def test_bad_url_fails_in_the_constructor(store_state):
    from sqlalchemy.exc import ArgumentError, NoSuchModuleError

    with pytest.raises(NoSuchModuleError):
        SqlAlchemyClientRepository("nosuchdialect://x")
    with pytest.raises(ArgumentError):
        SqlAlchemyClientRepository("not a url")


def test_concurrent_constructions_each_keep_their_own_factory(store_state):
    import sys

    from sqlalchemy import create_engine

    engines = [create_engine(f"postgresql+psycopg2://postgres@127.0.0.1/db{i}") for i in range(8)]
    mismatched = []
    start = threading.Barrier(len(engines))

    def build(engine):
        start.wait()
        for _ in range(50):
            repository = SqlAlchemyClientRepository(engine)
            if repository.db.session_factory.kw["bind"] is not engine:
                mismatched.append(engine)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch inside the constructions
    try:
        threads = [threading.Thread(target=build, args=(e,)) for e in engines]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatched == []
