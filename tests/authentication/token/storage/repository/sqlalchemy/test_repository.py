import threading
import uuid

import pytest
from sqlalchemy import exc

from vorn_core.authentication.token.storage.models import Token
from vorn_core.authentication.token.storage.repository.base_repository import BaseTokenRepository
from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository


@pytest.fixture
def owner(store_url, make_client, make_user):
    """A stored client and one of its users."""
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    client = make_client(SqlAlchemyClientRepository(store_url))
    user = make_user(SqlAlchemyUserRepository(store_url), client.id)
    return client.id, user.id


@pytest.fixture
def repository(store_url):
    return SqlAlchemyTokenRepository(store_url)


def record(owner, **fields):
    client_id, user_id = owner
    values = dict(id=uuid.uuid4(), user_id=user_id, client_id=client_id, is_revoked=False)
    values.update(fields)
    return Token(**values)


def test_shape():
    import inspect

    assert issubclass(SqlAlchemyTokenRepository, BaseTokenRepository)
    assert SqlAlchemyTokenRepository.__doc__ == "SQLAlchemy token repository."
    assert list(inspect.signature(SqlAlchemyTokenRepository).parameters) == [
        "engine_or_url", "pool_size", "max_overflow", "autoflush"]
    assert list(inspect.signature(SqlAlchemyTokenRepository.get_token).parameters) == [
        "self", "client_id", "user_id", "token_id"]


def test_created_token_is_stored_unrevoked(repository, owner):
    token = record(owner, is_revoked=True)
    assert repository.create_token(token) is None
    found = repository.get_token(owner[0], owner[1], token.id)
    assert type(found) is Token
    assert found == Token(id=token.id, user_id=owner[1], client_id=owner[0], is_revoked=False)


def test_lookup_needs_all_three_ids(repository, owner, store_url, make_user):
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    token = record(owner)
    repository.create_token(token)
    other_user = make_user(SqlAlchemyUserRepository(store_url), owner[0]).id
    assert repository.get_token(owner[0], other_user, token.id) is None
    assert repository.get_token(uuid.uuid4(), owner[1], token.id) is None
    assert repository.get_token(owner[0], owner[1], uuid.uuid4()) is None
    # Positional order is client, user, token.
    assert repository.get_token(owner[1], owner[0], token.id) is None
    assert repository.get_token(client_id=owner[0], user_id=owner[1], token_id=token.id).id == token.id


def test_revocation(repository, owner):
    token = record(owner)
    repository.create_token(token)
    assert repository.revoke_token(owner[0], owner[1], uuid.uuid4()) is False
    assert repository.get_token(owner[0], owner[1], token.id).is_revoked is False

    assert repository.revoke_token(owner[0], owner[1], token.id) is True
    assert repository.revoke_token(owner[0], owner[1], token.id) is True
    assert repository.get_token(owner[0], owner[1], token.id).is_revoked is True


def test_revocation_of_another_users_token_changes_nothing(repository, owner):
    token = record(owner)
    repository.create_token(token)
    assert repository.revoke_token(owner[0], uuid.uuid4(), token.id) is False
    assert repository.get_token(*owner, token.id).is_revoked is False


@pytest.mark.parametrize("fault", ["same id", "unknown user", "unknown client"])
def test_refused_record_leaves_nothing_and_session_usable(repository, owner, fault):
    first = record(owner)
    repository.create_token(first)
    bad = {
        "same id": record(owner, id=first.id),
        "unknown user": record(owner, user_id=uuid.uuid4()),
        "unknown client": record(owner, client_id=uuid.uuid4()),
    }[fault]
    with pytest.raises(exc.IntegrityError):
        repository.create_token(bad)
    assert repository.get_token(*owner, first.id) == first
    if fault != "same id":
        assert repository.get_token(bad.client_id, bad.user_id, bad.id) is None
    later = record(owner)
    repository.create_token(later)
    assert repository.get_token(*owner, later.id) == later


def test_threads_share_a_repository(repository, owner):
    tokens = [record(owner) for _ in range(8)]
    errors = []

    def work(token):
        try:
            repository.create_token(token)
            assert repository.revoke_token(*owner, token.id)
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in tokens]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert all(repository.get_token(*owner, t.id).is_revoked for t in tokens)
