import uuid

import pytest
from sqlalchemy import exc

from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.database import DatabaseAdapter
from vorn_core.authentication.user.storage.models import UserModel
from vorn_core.authentication.user.storage.repository.base_repository import BaseRepository
from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository


@pytest.fixture
def clients(store_url, make_client):
    """Ids of two stored clients."""
    repository = SqlAlchemyClientRepository(store_url)
    return make_client(repository).id, make_client(repository).id


@pytest.fixture
def repository(store_url, clients):
    return SqlAlchemyUserRepository(store_url)


def test_shape():
    import inspect

    assert issubclass(SqlAlchemyUserRepository, BaseRepository)
    assert list(inspect.signature(SqlAlchemyUserRepository).parameters) == [
        "engine_or_url", "pool_size", "max_overflow", "autoflush"]
    assert [n for n in ("get_user", "get_user_by_identifier", "create_user")
            if n in SqlAlchemyUserRepository.__dict__] == ["get_user", "get_user_by_identifier", "create_user"]


def test_construction_builds_nothing_but_the_binding(store_url):
    repository = SqlAlchemyUserRepository(store_url)
    assert vars(repository) == {"db": DatabaseAdapter.db}


def test_created_user_round_trips(repository, clients, make_user):
    created = make_user(repository, clients[0], identifier="ada")
    assert type(created) is UserModel
    assert created.identifier == "ada" and created.client_id == clients[0]
    assert repository.get_user(clients[0], created.id) == created
    assert repository.get_user_by_identifier(clients[0], "ada") == created


def test_user_without_id_gets_a_generated_one(repository, clients, make_user):
    argument = UserModel(identifier="bob", secret="h", secret_preview="p", is_active=True, client_id=clients[0])
    created = repository.create_user(argument)
    assert isinstance(created.id, uuid.UUID) and created.id.version == 4
    assert argument.id is None
    assert repository.get_user(clients[0], created.id) == created


def test_returned_record_is_detached_from_the_store(repository, clients, make_user):
    created = make_user(repository, clients[0])
    created.secret = "sk-user-whole-key"
    assert repository.get_user(clients[0], created.id).secret != "sk-user-whole-key"


def test_users_of_another_client_are_never_found(repository, clients, make_user):
    user = make_user(repository, clients[0])
    assert repository.get_user(clients[1], user.id) is None
    assert repository.get_user_by_identifier(clients[1], user.identifier) is None
    assert repository.get_user(clients[0], uuid.uuid4()) is None
    assert repository.get_user_by_identifier(clients[0], user.identifier.upper()) is None


def test_inactive_users_are_returned(repository, clients, make_user):
    user = make_user(repository, clients[0], is_active=False)
    assert repository.get_user(clients[0], user.id).is_active is False
    assert repository.get_user_by_identifier(clients[0], user.identifier).is_active is False


@pytest.mark.parametrize("fault", ["same id", "same identifier", "same identifier, other client", "unknown client"])
def test_refused_user_leaves_nothing_and_session_usable(repository, clients, make_user, fault):
    first = make_user(repository, clients[0])
    arguments = {
        "same id": dict(id=first.id),
        "same identifier": dict(identifier=first.identifier),
        "same identifier, other client": dict(identifier=first.identifier, client_id=clients[1]),
        "unknown client": dict(client_id=uuid.uuid4()),
    }[fault]
    client_id = arguments.pop("client_id", clients[0])
    with pytest.raises(exc.IntegrityError) as raised:
        make_user(repository, client_id, **arguments)
    assert "argon2" not in str(raised.value)
    assert repository.get_user(clients[0], first.id) == first
    assert make_user(repository, clients[1]).client_id == clients[1]


def test_stored_row_with_missing_field_fails_validation(repository, clients, store_url):
    from pydantic import ValidationError
    from sqlalchemy import create_engine, text

    user_id = uuid.uuid4()
    engine = create_engine(store_url)
    with engine.begin() as connection:
        connection.execute(
            text("INSERT INTO users (id, identifier, client_id, is_active) VALUES (:id, 'x', :client, true)"),
            {"id": user_id, "client": clients[0]},
        )
    engine.dispose()
    with pytest.raises(ValidationError):
        repository.get_user(clients[0], user_id)
    assert repository.get_user(clients[0], uuid.uuid4()) is None


def test_repository_built_earlier_keeps_its_factory(repository, clients, make_user, store_url):
    factory = repository.db
    SqlAlchemyClientRepository(store_url)
    assert repository.db is factory and DatabaseAdapter.db is not factory
    user = make_user(repository, clients[0])
    assert repository.get_user(clients[0], user.id) == user
