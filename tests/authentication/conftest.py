"""Small recording stand-ins for repositories, shared by the storage facade tests, and a
PostgreSQL store at schema version 1 for the SQLAlchemy repositories."""

import uuid

import pytest


class Recorder:
    """Answers every method call with a preset result (or raises it) and records the call."""

    def __init__(self, **results):
        self.calls = []
        self.results = results

    def __getattr__(self, name):
        if name.startswith("__") or name not in self.results:
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            result = self.results[name]
            if isinstance(result, BaseException):
                raise result
            return result

        return method


@pytest.fixture
def recorder():
    return Recorder


def exported_names(package):
    """Names a package binds itself, leaving out dunders and the submodules that imports attach to it."""
    import types

    return [n for n, v in vars(package).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)]


@pytest.fixture
def own_names():
    return exported_names


@pytest.fixture
def store_url(empty_database, store_state):
    """URL of a database that the store's own start-up brought to schema
    version 1, with no rows; the store's process-wide state is fresh."""
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import initialize_authentication_db

    settings = AuthenticationDbSettings(database_authentication_url=empty_database, auth_secret_key="test-signing-key")
    initialize_authentication_db(settings)
    return empty_database


@pytest.fixture
def unreachable_url():
    """A PostgreSQL URL on which nothing listens."""
    return "postgresql+psycopg2://postgres@127.0.0.1:9/none?connect_timeout=2"


@pytest.fixture
def make_client():
    """Stores a client through a client repository and answers its record."""
    from vorn_core.authentication.client.storage.models import ClientBasic

    def make(repository, name=None, secret=None):
        name = name or "client-" + uuid.uuid4().hex[:8]
        secret = secret or "s-" + uuid.uuid4().hex
        return repository.create_client(ClientBasic(id=uuid.uuid4(), name=name, secret=secret))

    return make


@pytest.fixture
def make_user():
    """Stores a user through a user repository and answers its record."""
    from vorn_core.authentication.user.storage.models import UserModel

    def make(repository, client_id, identifier=None, **fields):
        values = dict(
            id=uuid.uuid4(),
            identifier=identifier or "user-" + uuid.uuid4().hex[:8],
            secret="$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",
            secret_preview="sk-user-...abcdefgh",
            is_active=True,
            client_id=client_id,
        )
        values.update(fields)
        return repository.create_user(UserModel(**values))

    return make


# ---------------------------------------------------------------- services

SIGNING_KEY = "test-signing-key-0123456789abcdef"


@pytest.fixture
def auth_env(monkeypatch, store_url):
    """The settings' environment for the services: the version-1 store at
    `store_url`, a known signing key, the default algorithm and lifetime.
    The settings object that the store's start-up made is dropped, so the
    services' first use reads this environment."""
    from vorn_core.authentication.config import AuthenticationDbSettings

    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", store_url)
    monkeypatch.setenv("AUTH_SECRET_KEY", SIGNING_KEY)
    monkeypatch.delenv("AUTH_ALGORITHM", raising=False)
    monkeypatch.delenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", raising=False)
    AuthenticationDbSettings._instance = None
    return store_url


@pytest.fixture
def services(auth_env):
    """The storages and services a host builds over one PostgreSQL store,
    and `register(client_name)` to make a client with one user in it."""
    from types import SimpleNamespace

    from vorn_core.authentication.client.service.create_client_service import CreateClientService
    from vorn_core.authentication.client.storage.client_storage import ClientStorage
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
    from vorn_core.authentication.token.service.create_token_service import CreateTokenService
    from vorn_core.authentication.token.service.revoke_token_service import RevokeTokenService
    from vorn_core.authentication.token.service.verify_token_service import VerifyTokenService
    from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vorn_core.authentication.token.storage.token_storage import TokenStorage
    from vorn_core.authentication.user.service.authentication_service import AuthenticateUserService
    from vorn_core.authentication.user.service.create_user_service import CreateUserService
    from vorn_core.authentication.user.service.get_user_service import GetUserService
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository
    from vorn_core.authentication.user.storage.user_storage import UserStorage

    s = SimpleNamespace()
    s.clients = ClientStorage(SqlAlchemyClientRepository(auth_env))
    s.users = UserStorage(SqlAlchemyUserRepository(auth_env))
    s.tokens = TokenStorage(SqlAlchemyTokenRepository(auth_env))
    s.integrations = SqlAlchemyThirdPartyIntegrationRepository(auth_env)
    s.create_client = CreateClientService(s.clients)
    s.create_user = CreateUserService(s.users, s.clients)
    s.get_user = GetUserService(s.users, s.clients, s.integrations)
    s.login = AuthenticateUserService(s.tokens, s.get_user)
    s.create_token = CreateTokenService(s.tokens)
    s.verify = VerifyTokenService(s.tokens, s.clients)
    s.revoke = RevokeTokenService(s.tokens, s.clients)

    def register(client_name=None, identifier="ada@example.org"):
        """A new client and one user of it: (client API key, user record whose secret is the user key)."""
        client = s.create_client.create_client(client_name or "client-" + uuid.uuid4().hex[:8])
        return client.api_key, s.create_user.create_user(client.api_key, identifier)

    s.register = register
    return s
