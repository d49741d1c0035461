"""Reads of the SQLAlchemy repositories after the server closed the pool's connections (a
restart, a fail-over, an idle time-out): a read that meets such a connection tries once
more on a fresh one and answers the stored record. When the second try fails too, the read
answers as a store that does not answer; a write, or a read that fails otherwise, is never
tried again."""

import logging
import uuid
from types import SimpleNamespace

import pytest
from jose import jwt
from sqlalchemy import event, exc

from vorn_core.authentication.client.service.verify_client_service import VerifyClientService
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.database import DatabaseAdapter
from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth
from vorn_core.authentication.token.storage.models import Token
from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vorn_core.exception import InvalidClientException
from vorn_core.http.auth import ApiKeyAuthenticationSchema
from vorn_core.http.header import HttpHeaders


@pytest.fixture
def store(services, auth_env):
    """Over one store: a client's API key, a user of it, a token issued to the user and an
    integration of the user, as stored; the repositories and services that read them; the
    engine they share."""
    api_key, user = services.register()
    token = services.login.authenticate_user(api_key, user.identifier, user.secret)
    s = SimpleNamespace(url=auth_env, api_key=api_key, token=token.token, verify=services.verify)
    s.clients = SqlAlchemyClientRepository(auth_env)
    s.users = SqlAlchemyUserRepository(auth_env)
    s.tokens = SqlAlchemyTokenRepository(auth_env)
    s.integrations = services.integrations
    s.engine = DatabaseAdapter.engine
    s.client = s.clients.get_client_by_id(user.client_id)
    s.user = s.users.get_user(user.client_id, user.id)
    s.token_record = Token(id=uuid.UUID(jwt.get_unverified_claims(token.token)["jti"]), user_id=user.id,
                           client_id=user.client_id, is_revoked=False)  # fmt: skip
    s.integration = s.integrations.create_integration(ThirdPartyIntegrationAuth(
        client_id=user.client_id, user_id=user.id, connector="drive", user_identifier="ada",
        auth_string="credential", auth_scopes=["read"]))  # fmt: skip
    return s


def guard(s):
    return ApiKeyAuthenticationSchema().is_authenticated(HttpHeaders({"X-Api-Key": s.api_key}))


# How a read whose second try fails too answers: as the store that does not answer.
LOGGED_NONE, LOGGED_FALSE = (None, True), (False, True)  # the answer, with the error logged
LOST = (exc.OperationalError, False)  # SQLAlchemy's disconnect error passes on
REFUSED_KEY = (InvalidClientException, True)

# Each read, the stored record it answers, and its answer when the store does not answer.
READS = {
    "client lookup": (lambda s: s.clients.get_client_by_id(s.client.id), lambda s: s.client, LOGGED_NONE),
    "API-key check": (lambda s: VerifyClientService(s.verify.client_storage).is_api_key_valid(s.api_key),
                      lambda s: True, LOGGED_FALSE),
    "guarded request's check": (guard, lambda s: True, LOGGED_FALSE),
    "token check": (lambda s: s.verify.verify_token_and_get_user_id(s.api_key, s.token), lambda s: s.user.id,
                    REFUSED_KEY),
    "token read": (lambda s: s.tokens.get_token(s.client.id, s.user.id, s.token_record.id),
                   lambda s: s.token_record, LOST),
    "user read": (lambda s: s.users.get_user(s.client.id, s.user.id), lambda s: s.user, LOST),
    "user read by identifier": (lambda s: s.users.get_user_by_identifier(s.client.id, s.user.identifier),
                                lambda s: s.user, LOST),
    "integration check": (lambda s: s.integrations.has_integration(s.client.id, s.user.id, "drive"),
                          lambda s: True, LOST),
    "integration read": (lambda s: s.integrations.get_integration(s.client.id, s.user.id, "drive"),
                         lambda s: s.integration, LOST),
    "integrations": (lambda s: s.integrations.get_integrations(s.client.id, s.user.id),
                     lambda s: [s.integration], LOST),
}  # fmt: skip


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize("read, expected", [case[:2] for case in READS.values()], ids=list(READS))
def test_a_read_after_the_server_closed_the_connections_answers_the_record(store, close_connections, caplog,
                                                                            read, expected):
    assert read(store) == expected(store)  # the pool holds a connection now
    assert close_connections(store.url) >= 1
    caplog.clear()

    assert read(store) == expected(store)
    assert errors(caplog) == []
    assert store.engine.pool.checkedout() == 0


@pytest.mark.parametrize("read, expected, down", READS.values(), ids=list(READS))
def test_a_read_whose_second_try_fails_too_answers_as_before(store, close_connections, caplog, read, expected,
                                                             down):
    assert read(store) == expected(store)
    close_connections(store.url)
    fresh = []

    def close_it_too(dbapi_connection, record):
        fresh.append(dbapi_connection.get_backend_pid())
        close_connections(store.url)

    event.listen(store.engine.pool, "connect", close_it_too)
    caplog.clear()
    try:
        answer, logged = down
        if isinstance(answer, type):
            with pytest.raises(answer) as raised:
                read(store)
            if answer is exc.OperationalError:
                assert raised.value.connection_invalidated
        else:
            assert read(store) is answer
    finally:
        event.remove(store.engine.pool, "connect", close_it_too)
    assert len(fresh) == 1  # one more try, no further
    if logged:
        [message] = errors(caplog)
        assert message.startswith("An error occurred: (psycopg2.OperationalError) "), message
        assert store.api_key not in message
    else:
        assert errors(caplog) == []

    # Nothing of unknown state went back to the pool: the next read is answered.
    assert store.engine.pool.checkedout() == 0
    caplog.clear()
    assert read(store) == expected(store)
    assert errors(caplog) == []


@pytest.mark.parametrize("table, read, statement, raises", [
    ("clients", READS["client lookup"][0], "SELECT clients.id", None),   # logged, no client
    ("third_party_integration_auths", READS["integrations"][0], "SELECT third_party_integration_auths.id",
     exc.ProgrammingError),
])  # fmt: skip
def test_a_read_that_fails_otherwise_is_not_tried_again(store, pg_catalog, caplog, table, read, statement, raises):
    sent = []
    event.listen(store.engine, "before_cursor_execute", lambda conn, cursor, sql, *args: sent.append(sql))
    pg_catalog(f"DROP TABLE {table} CASCADE")
    if raises is None:
        assert read(store) is None
        assert len(errors(caplog)) == 1
    else:
        with pytest.raises(raises) as raised:
            read(store)
        assert not raised.value.connection_invalidated
    assert len([sql for sql in sent if sql.startswith(statement)]) == 1


def test_a_write_is_not_tried_again(store, close_connections, make_client, pg_catalog):
    close_connections(store.url)
    name = "written-once-" + uuid.uuid4().hex[:8]
    with pytest.raises(exc.OperationalError) as raised:
        make_client(store.clients, name=name)
    assert raised.value.connection_invalidated
    assert pg_catalog("SELECT count(*) FROM clients WHERE name = :name", name=name) == [(0,)]
    assert make_client(store.clients).name.startswith("client-")
    assert store.engine.pool.checkedout() == 0
