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
