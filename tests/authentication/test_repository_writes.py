"""Refused writes of the SQLAlchemy repositories over an engine the host made itself."""

import sys
import uuid

import pytest
import sqlalchemy
from sqlalchemy import exc, orm


@pytest.fixture
def host_engine(store_url):
    """The host's own engine: SQLAlchemy shows statement values in its errors unless told otherwise."""
    engine = sqlalchemy.create_engine(store_url)
    yield engine
    engine.dispose()


@pytest.mark.parametrize("record", ["client", "user", "integration"])
def test_a_refused_write_names_its_statement_but_not_the_values(host_engine, make_client, make_user, record):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth
    from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    secret = "do-not-show-" + uuid.uuid4().hex
    clients = SqlAlchemyClientRepository(host_engine)
    stored = make_client(clients)
    if record == "client":  # a name that is taken, with a new secret
        write, field = lambda: make_client(clients, name=stored.name, secret=secret), "secret"
    elif record == "user":  # a client that does not exist, with a password hash
        write, field = lambda: make_user(SqlAlchemyUserRepository(host_engine), uuid.uuid4(), secret=secret), "secret"
    else:  # a client that does not exist, with a credential
        integration = ThirdPartyIntegrationAuth(client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="drive",
                                                user_identifier="ada", auth_string=secret, auth_scopes=[])
        repository = SqlAlchemyThirdPartyIntegrationRepository(host_engine)
        write, field = lambda: repository.create_integration(integration), "auth_string"

    with pytest.raises(exc.IntegrityError) as raised:
        write()
    assert secret not in str(raised.value)
    assert "[SQL: INSERT INTO" in str(raised.value)
    assert raised.value.params[field] == secret  # the error itself is the library's, unchanged


def test_a_refused_write_is_the_error_being_handled_while_its_session_closes(host_engine, make_client):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    seen = []

    class HostSession(orm.Session):
        def __exit__(self, type_, value, traceback):
            seen.append((value, sys.exception()))
            return super().__exit__(type_, value, traceback)

    clients = SqlAlchemyClientRepository(host_engine)
    stored = make_client(clients)
    clients.db = orm.sessionmaker(bind=host_engine, class_=HostSession)
    try:
        raise LookupError("the caller's own")
    except LookupError as outer:
        with pytest.raises(exc.IntegrityError) as raised:
            make_client(clients, name=stored.name)
        assert sys.exception() is outer   # the caller's handled error is back after __exit__
    assert seen == [(raised.value, raised.value)]
