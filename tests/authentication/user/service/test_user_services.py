"""Registering, reading and logging in users on a PostgreSQL store."""

import re
import uuid

import pytest
from sqlalchemy import exc

import vorn_core.authentication.user.service as service_package
from vorn_core.authentication.client.service.client_aware_service import ClientAwareService
from vorn_core.authentication.common.base64_helper import decode_base64, encode_base64
from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth
from vorn_core.authentication.user.helper.helper import UserHelper
from vorn_core.authentication.user.service.authentication_service import AuthenticateUserService
from vorn_core.authentication.user.service.create_user_service import CreateUserService
from vorn_core.authentication.user.service.get_user_service import GetUserService
from vorn_core.exception import InvalidClientException, UnauthorizedException
from vorn_core.exception.base import UserAlreadyExistsException

INCORRECT = r"^Identifier or password is incorrect\.$"


def rows(pg_catalog, table):
    return pg_catalog(f"SELECT count(*) FROM {table}")[0][0]


def test_shape(services, own_names):
    assert service_package.__doc__ == "User services."
    assert own_names(service_package) == []
    assert CreateUserService.__bases__ == GetUserService.__bases__ == (ClientAwareService,)
    assert AuthenticateUserService.__bases__ == (object,)
    assert CreateUserService.USER_SECRET_PREVIEW_LENGTH == 8

    settings_hash = type(services.create_user.hash_service)
    assert list(vars(services.create_user)) == [
        "client_storage", "verify_client_service", "client_helper", "user_storage", "user_helper", "hash_service"]
    assert isinstance(services.create_user.user_helper, UserHelper) and settings_hash.__name__ == "Argon2PasswordHashService"
    assert list(vars(services.get_user)) == [
        "client_storage", "verify_client_service", "client_helper", "user_storage", "plugin_storage"]
    assert services.get_user.plugin_storage is services.integrations
    assert list(vars(services.login)) == ["user_service", "user_helper", "create_token_service", "hash_service"]
    assert services.login.create_token_service.token_storage is services.tokens


SERVICE_MODULES = [
    "vorn_core.authentication.token.service.create_token_service",
    "vorn_core.authentication.token.service.verify_token_service",
    "vorn_core.authentication.token.service.revoke_token_service",
    "vorn_core.authentication.user.service.create_user_service",
    "vorn_core.authentication.user.service.get_user_service",
    "vorn_core.authentication.user.service.authentication_service",
]


def test_modules_load_on_demand_without_settings(fresh_python):
    import json

    out = fresh_python(
        f"""
        import importlib, json, os, sys
        for name in ("DATABASE_AUTHENTICATION_URL", "AUTH_SECRET_KEY"):
            os.environ.pop(name, None)
        import vorn_core
        loaded = [m for m in {SERVICE_MODULES!r} if m in sys.modules]
        for name in {SERVICE_MODULES!r}:
            importlib.import_module(name)
        from vorn_core.authentication.config import AuthenticationDbSettings
        print(json.dumps([loaded, AuthenticationDbSettings._instance is None]))
        """
    )
    assert json.loads(out) == [[], True]


# ---------------------------------------------------------------- registration


@pytest.mark.parametrize("identifier", ["ada@example.org", "first.last.name", "Zoë Ærø 例え", ""])
def test_create_user_issues_the_key_once_and_stores_the_hash(services, identifier):
    api_key, created = services.register(identifier=identifier)
    client = services.clients.get_client_by_id(created.client_id)

    assert created.secret.startswith("sk-user-")
    id_segment, identifier_segment, raw = created.secret[8:].split(".")
    assert decode_base64(id_segment) == str(created.id) and decode_base64(identifier_segment) == identifier
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", raw)
    assert (created.identifier, created.is_active, created.client_id) == (identifier, True, client.id)
    assert created.secret_preview == "sk-user-..." + raw[-8:] and len(created.secret_preview) == 19

    stored = services.users.get_user(client.id, created.id)
    assert stored.secret.startswith("$argon2id$") and raw not in stored.secret
    assert services.create_user.hash_service.verify(raw, stored.secret)
    assert not services.create_user.hash_service.verify(created.secret, stored.secret)
    assert stored.secret_preview == created.secret_preview


def test_identifier_taken_under_the_client(services, pg_catalog):
    api_key, created = services.register(identifier="ada@example.org")
    with pytest.raises(UserAlreadyExistsException, match=r"^User already exists\.$") as refused:
        services.create_user.create_user(api_key, "ada@example.org")
    assert refused.value.status_code == 409
    assert rows(pg_catalog, "users") == 1
    # Another spelling is another identifier.
    assert services.create_user.create_user(api_key, "Ada@example.org").identifier == "Ada@example.org"


def test_identifier_of_another_clients_user_meets_the_tables_rule(services, pg_catalog):
    services.register(identifier="ada@example.org")
    other = services.create_client.create_client("other")
    with pytest.raises(exc.IntegrityError) as refused:
        services.create_user.create_user(other.api_key, "ada@example.org")
    assert "$argon2id$" not in str(refused.value)
    assert rows(pg_catalog, "users") == 1


@pytest.mark.parametrize("spoil", [
    lambda key: key[:-1] + ("A" if key[-1] != "A" else "B"),  # a wrong secret
    lambda key: "sk-client-" + encode_base64(uuid.uuid4()) + "." + key.split(".", 1)[1],  # no such client
    lambda key: "sk-client-no-segments",
])
def test_refused_api_key_writes_nothing(services, pg_catalog, spoil):
    api_key = services.create_client.create_client("c").api_key
    with pytest.raises(InvalidClientException):
        services.create_user.create_user(spoil(api_key), "ada@example.org")
    for read in (services.get_user.get_user, services.get_user.get_user_complete):
        with pytest.raises(InvalidClientException):
            read(spoil(api_key), uuid.uuid4())
    with pytest.raises(InvalidClientException):
        services.get_user.get_user_by_identifier(spoil(api_key), "ada@example.org")
    assert rows(pg_catalog, "users") == 0


def test_inactive_client_cannot_register(services, pg_catalog):
    client = services.create_client.create_client("c")
    pg_catalog("UPDATE clients SET is_active = false")
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        services.create_user.create_user(client.api_key, "ada@example.org")
    assert rows(pg_catalog, "users") == 0


# ---------------------------------------------------------------- lookup


def test_reads_are_scoped_to_the_client(services, pg_catalog):
    api_key, created = services.register(identifier="ada@example.org")
    other_key, other = services.register(identifier="grace@example.org")

    found = services.get_user.get_user(api_key, created.id)
    assert found.id == created.id and found.secret.startswith("$argon2id$")
    assert services.get_user.get_user_by_identifier(api_key, "ada@example.org").id == created.id
    assert services.get_user.get_user(api_key, other.id) is None
    assert services.get_user.get_user_by_identifier(api_key, "grace@example.org") is None
    assert services.get_user.get_user(other_key, created.id) is None

    pg_catalog("UPDATE users SET is_active = false")
    assert services.get_user.get_user(api_key, created.id).is_active is False
    assert services.get_user.get_user_by_identifier(api_key, "ada@example.org").is_active is False


def test_user_complete_holds_integrations_without_credentials(services):
    api_key, created = services.register()
    complete = services.get_user.get_user_complete(api_key, created.id)
    assert complete.integrations == [] and complete.id == created.id and complete.client_id == created.client_id
    assert "secret" not in complete.model_dump()

    for connector in ("drive", "mail"):
        services.integrations.create_integration(ThirdPartyIntegrationAuth(
            client_id=created.client_id, user_id=created.id, connector=connector, user_identifier="ada",
            auth_string="refresh-token-value", auth_scopes=["read"]))
    dumped = services.get_user.get_user_complete(api_key, created.id).model_dump(mode="json")
    assert sorted(i["connector"] for i in dumped["integrations"]) == ["drive", "mail"]
    assert all(set(i) == {"id", "client_id", "user_id", "connector", "user_identifier"} for i in dumped["integrations"])
    assert "refresh-token-value" not in str(dumped)
    assert set(dumped) == {"id", "identifier", "secret_preview", "is_active", "client_id", "integrations"}


def test_user_complete_of_a_missing_user_fails(services):
    api_key, _ = services.register()
    other_key, other = services.register(identifier="grace@example.org")
    for user_id in (uuid.uuid4(), other.id):
        with pytest.raises(UnauthorizedException, match=r"^User not found\.$"):
            services.get_user.get_user_complete(api_key, user_id)


# ---------------------------------------------------------------- log-in


def test_log_in_issues_a_recorded_token(services, pg_catalog):
    api_key, created = services.register()
    token = services.login.authenticate_user(api_key, created.identifier, created.secret)
    assert (token.token_type, token.user_id, token.client_id, token.is_revoked) == (
        "Bearer", created.id, created.client_id, False)
    assert pg_catalog("SELECT id, user_id, client_id, is_revoked FROM tokens") == [
        (token.id, created.id, created.client_id, False)]
    second = services.login.authenticate_user(api_key, created.identifier, created.secret)
    assert second.id != token.id and rows(pg_catalog, "tokens") == 2


def key_with(key, *, prefix=None, user_id=None, identifier=None, secret=None, extra=None):
    """The user key with some of its parts replaced."""
    id_segment, identifier_segment, raw = key[8:].split(".")
    if user_id is not None:
        id_segment = encode_base64(user_id)
    if identifier is not None:
        identifier_segment = encode_base64(identifier)
    parts = [id_segment, identifier_segment, secret or raw] + ([extra] if extra else [])
    return (prefix or key[:8]) + ".".join(parts)


ACCEPTED = {
    "another identifier segment": lambda key: key_with(key, identifier="mallory"),
    "another prefix": lambda key: key_with(key, prefix="xx-abcd-"),
    "extra segments": lambda key: key_with(key, extra="more.and-more"),
}


@pytest.mark.parametrize("change", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_parts_of_the_key_that_are_not_consulted(services, change):
    api_key, created = services.register()
    assert services.login.authenticate_user(api_key, created.identifier, change(created.secret)).user_id == created.id


def flip(text):
    return text[:-1] + ("A" if text[-1] != "A" else "B")


REFUSED = {
    "identifier in other case": lambda s, key, user: (key, user.identifier.upper(), user.secret),
    "wrong secret": lambda s, key, user: (key, user.identifier, key_with(user.secret, secret=flip(user.secret[-43:]))),
    "unknown user id": lambda s, key, user: (key, user.identifier, key_with(user.secret, user_id=uuid.uuid4())),
    "another client's API key": lambda s, key, user: (s.register(identifier="other")[0], user.identifier, user.secret),
}


@pytest.mark.parametrize("arguments", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_read_alike(services, pg_catalog, arguments):
    api_key, created = services.register()
    api_key, identifier, secret = arguments(services, api_key, created)
    with pytest.raises(UnauthorizedException, match=INCORRECT) as refused:
        services.login.authenticate_user(api_key, identifier, secret)
    assert refused.value.status_code == 401 and refused.value.__cause__ is None
    assert rows(pg_catalog, "tokens") == 0


def test_inactive_user_cannot_log_in(services, pg_catalog):
    api_key, created = services.register()
    pg_catalog("UPDATE users SET is_active = false")
    with pytest.raises(UnauthorizedException, match=INCORRECT):
        services.login.authenticate_user(api_key, created.identifier, created.secret)
    assert rows(pg_catalog, "tokens") == 0
    pg_catalog("UPDATE users SET is_active = true")
    assert services.login.authenticate_user(api_key, created.identifier, created.secret).user_id == created.id


def test_the_user_key_is_read_before_the_api_key(services, pg_catalog):
    api_key, created = services.register()
    for bad_key in ("sk-user-only.two", "", "sk-user-" + encode_base64("not-a-uuid") + ".aWQ.secret"):
        with pytest.raises(UnauthorizedException) as refused:
            services.login.authenticate_user("not-an-api-key", created.identifier, bad_key)
        assert "Identifier or password" not in str(refused.value)
    with pytest.raises(InvalidClientException):
        services.login.authenticate_user(flip(api_key), created.identifier, created.secret)
    assert rows(pg_catalog, "tokens") == 0


class CountingHash:
    """The real hash service, counting its calls."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def hash(self, password):
        self.calls.append("hash")
        return self.real.hash(password)

    def verify(self, password, hashed_password):
        self.calls.append("verify")
        return self.real.verify(password, hashed_password)


def test_only_the_secret_check_costs_a_hash(services, pg_catalog):
    # A refusal before the secret check computes no hash; an inactive user's
    # refusal comes after it, so its time does not tell that the user exists
    # but is inactive.
    api_key, created = services.register()
    counting = CountingHash(services.login.hash_service)
    services.login.hash_service = services.create_user.hash_service = counting

    def attempts(identifier, secret):
        counting.calls.clear()
        with pytest.raises(UnauthorizedException, match=INCORRECT):
            services.login.authenticate_user(api_key, identifier, secret)
        return counting.calls

    assert attempts(created.identifier, key_with(created.secret, user_id=uuid.uuid4())) == []
    assert attempts(created.identifier.upper(), created.secret) == []
    assert attempts(created.identifier, key_with(created.secret, secret=flip(created.secret[-43:]))) == ["verify"]
    pg_catalog("UPDATE users SET is_active = false")
    assert attempts(created.identifier, created.secret) == ["verify"]

    counting.calls.clear()
    with pytest.raises(UserAlreadyExistsException):
        services.create_user.create_user(api_key, created.identifier)
    assert counting.calls == []
