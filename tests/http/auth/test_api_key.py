"""The API-key check of guarded routes: its package, the order of its steps (over small
recording stand-ins), the whitelist, its refusals, and the check against PostgreSQL, in
process and in a served app."""

import inspect
import logging
from pathlib import Path

import httpx
import pytest

import vorn_core.http.auth as auth_package
from vorn_core.authentication.client.service.create_client_service import CreateClientService
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.exception import InvalidClientException, UnauthorizedException
from vorn_core.http.auth import api_key as api_key_module
from vorn_core.http.auth.api_key import ApiKeyAuthenticationSchema
from vorn_core.http.auth.schema import AuthenticationSchema
from vorn_core.http.header import HttpHeaders

HERE = Path(__file__).resolve().parent
UNREACHABLE = "postgresql+psycopg2://postgres@127.0.0.1:9/none?connect_timeout=2"
A_KEY = "sk-client-MGIxYzJkM2UtNGY1MC00NjE3LTgyOTMtYTRiNWM2ZDdlOGY5.YWNtZQ.the-secret"


def headers(value=None, name="X-Api-Key"):
    return HttpHeaders({} if value is None else {name: value})


def test_package_exports_and_class_shape():
    assert auth_package.__doc__ == "Authentication Module."
    assert auth_package.__all__ == ["AuthenticationSchema", "ApiKeyAuthenticationSchema"]
    assert auth_package.AuthenticationSchema is AuthenticationSchema
    assert auth_package.ApiKeyAuthenticationSchema is ApiKeyAuthenticationSchema
    assert ApiKeyAuthenticationSchema.__bases__ == (AuthenticationSchema,)
    assert ApiKeyAuthenticationSchema.__doc__ == "API Key Authentication Schema."
    assert [n for n in vars(ApiKeyAuthenticationSchema) if not n.startswith("_")] == [
        "HEADER_KEY", "whitelisted_keys", "is_authenticated", "verify_authenticated"]  # fmt: skip
    assert ApiKeyAuthenticationSchema.HEADER_KEY == "X-Api-Key"
    assert isinstance(vars(ApiKeyAuthenticationSchema)["whitelisted_keys"], property)
    for name in ("is_authenticated", "verify_authenticated"):
        signature = inspect.signature(getattr(ApiKeyAuthenticationSchema, name))
        assert list(signature.parameters) == ["self", "headers", "only_whitelisted"]
        assert signature.parameters["only_whitelisted"].default is False
    assert not ApiKeyAuthenticationSchema.__abstractmethods__


@pytest.mark.parametrize(
    "value, keys",
    [
        (None, []),
        ("", []),
        ("one", ["one"]),
        (" a , b,,  ,c ,a", ["a", "b", "c", "a"]),
        (",,", []),
    ],
)
def test_whitelist_is_read_at_every_access(monkeypatch, value, keys):
    if value is None:
        monkeypatch.delenv("VORN_WHITELISTED_KEYS", raising=False)
    else:
        monkeypatch.setenv("VORN_WHITELISTED_KEYS", value)
    schema = ApiKeyAuthenticationSchema()
    assert schema.whitelisted_keys == keys
    monkeypatch.setenv("VORN_WHITELISTED_KEYS", "later")
    assert schema.whitelisted_keys == ["later"]


# ---------------------------------------------------------------- steps, over stand-ins


@pytest.fixture
def steps(monkeypatch):
    """Replaces what the check builds by recording stand-ins; answers the record of calls
    and lets a test set what the verification answers."""
    log = []
    state = {"valid": True}

    class Settings:
        database_authentication_url = "the-url"

        def __init__(self, *args, **kwargs):
            log.append(("settings", args, kwargs))

    def recording(name, answer=None):
        class Stand:
            def __init__(self, *args, **kwargs):
                log.append((name, args, kwargs))
                self.given = args

            def is_api_key_valid(self, key):
                log.append(("is_api_key_valid", (key,), {}))
                return state["valid"]

        Stand.__name__ = name
        return Stand

    monkeypatch.setattr(api_key_module, "AuthenticationDbSettings", Settings)
    monkeypatch.setattr(api_key_module, "SqlAlchemyClientRepository", recording("repository"))
    monkeypatch.setattr(api_key_module, "ClientStorage", recording("storage"))
    monkeypatch.setattr(api_key_module, "VerifyClientService", recording("service"))
    monkeypatch.setenv("VORN_WHITELISTED_KEYS", "white-1, white-2")

    class Schema(ApiKeyAuthenticationSchema):
        @property
        def whitelisted_keys(self):
            log.append(("whitelist", (), {}))
            return super().whitelisted_keys

    return Schema(), log, state


def test_the_store_is_set_up_before_the_header_is_read(steps):
    schema, log, _ = steps
    assert schema.is_authenticated(headers(A_KEY)) is True
    names = [name for name, _, _ in log]
    assert names == ["settings", "repository", "storage", "service", "whitelist", "is_api_key_valid"]
    assert log[0][1:] == ((), {})
    assert log[1][1:] == (("the-url",), {})  # the URL alone, by position
    assert log[-1][1] == (A_KEY,)


@pytest.mark.parametrize(
    "value, valid, result, after_setup",
    [
        (None, True, False, []),  # no header: no whitelist read, no store read
        ("white-2", False, True, ["whitelist"]),
        ("white-2 ", True, True, ["whitelist", "is_api_key_valid"]),  # blanks are not stripped from the header
        (A_KEY, False, False, ["whitelist", "is_api_key_valid"]),
    ],
)
def test_decision_steps(steps, value, valid, result, after_setup):
    schema, log, state = steps
    state["valid"] = valid
    assert schema.is_authenticated(headers(value)) is result
    assert [name for name, _, _ in log][4:] == after_setup


def test_only_whitelisted_builds_nothing(steps):
    schema, log, _ = steps
    assert schema.is_authenticated(headers("white-1"), only_whitelisted=True) is True
    assert schema.is_authenticated(headers(A_KEY), True) is False
    assert schema.is_authenticated(headers(), True) is False
    assert [name for name, _, _ in log] == ["whitelist", "whitelist"]
    with pytest.raises(UnauthorizedException, match=r"^Invalid API key\.$"):
        schema.verify_authenticated(headers(A_KEY), only_whitelisted=True)


def test_verify_passes_both_arguments_and_refuses_falsy_answers():
    seen = []

    class Answers(ApiKeyAuthenticationSchema):
        def is_authenticated(self, *args, **kwargs):
            seen.append((args, kwargs))
            return self.answer

    schema = Answers()
    given = headers("x")
    for answer in (True, 1, "yes"):
        schema.answer = answer
        assert schema.verify_authenticated(given) is None
    for answer in (False, 0, None, ""):
        schema.answer = answer
        with pytest.raises(UnauthorizedException) as raised:
            schema.verify_authenticated(given, True)
        assert (str(raised.value), raised.value.status_code, raised.value.__cause__) == ("Invalid API key.", 401, None)
    assert seen[0] == ((given, False), {}) and seen[-1] == ((given, True), {})


def test_verify_turns_only_the_key_codec_error_into_the_refusal():
    from vorn_core.exception.base import NotFoundException

    class Raises(ApiKeyAuthenticationSchema):
        def is_authenticated(self, headers, only_whitelisted=False):
            raise self.error

    schema = Raises()
    for error in (UnauthorizedException("Expired key."), NotFoundException(), ValueError("settings")):
        schema.error = error
        with pytest.raises(type(error)) as raised:
            schema.verify_authenticated(headers("x"))
        assert raised.value is error
    schema.error = InvalidClientException("Invalid API Key.")
    with pytest.raises(UnauthorizedException, match=r"^Invalid API key\.$") as raised:
        schema.verify_authenticated(headers("x"))
    assert raised.value.__cause__ is schema.error


# ---------------------------------------------------------------- the real check


@pytest.fixture
def settings_env(store_state, monkeypatch):
    """Sets the store's settings variables to the given URL (the settings are fresh)."""

    def use(url):
        monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", url)
        monkeypatch.setenv("AUTH_SECRET_KEY", "signing-key")
        monkeypatch.delenv("VORN_WHITELISTED_KEYS", raising=False)

    return use


def test_missing_settings_fail_the_check_even_without_a_key(store_state, monkeypatch):
    monkeypatch.delenv("DATABASE_AUTHENTICATION_URL", raising=False)
    for call in (ApiKeyAuthenticationSchema().is_authenticated, ApiKeyAuthenticationSchema().verify_authenticated):
        with pytest.raises(ValueError, match="^database_authentication_url must be provided"):
            call(headers())


@pytest.mark.parametrize("value", ["", "no-dots", "sk-client-a.b", "sk-client-bm90LWEtdXVpZA.YQ.secret"])
def test_values_that_are_not_client_keys(settings_env, caplog, value):
    settings_env(UNREACHABLE)
    schema = ApiKeyAuthenticationSchema()
    with pytest.raises(InvalidClientException):
        schema.is_authenticated(headers(value))
    # The guard refuses them as it refuses any other key, the codec's error as the cause.
    with pytest.raises(UnauthorizedException, match=r"^Invalid API key\.$") as raised:
        schema.verify_authenticated(headers(value))
    assert type(raised.value.__cause__) is InvalidClientException
    assert not caplog.records  # refused before any look into the store


def test_whitelisted_values_pass_without_the_store(settings_env, monkeypatch, caplog):
    settings_env(UNREACHABLE)
    monkeypatch.setenv("VORN_WHITELISTED_KEYS", "ops-key, naïve-ключ")
    schema = ApiKeyAuthenticationSchema()
    assert schema.is_authenticated(headers("ops-key", name="x-api-key")) is True
    assert schema.verify_authenticated(headers("naïve-ключ", name="X-API-KEY")) is None
    with pytest.raises(InvalidClientException):  # not whitelisted, so read as a client key
        schema.is_authenticated(headers("ops-key "))
    assert not caplog.records


def test_an_unreachable_store_refuses_and_logs_one_error_without_the_key(settings_env, caplog):
    settings_env(UNREACHABLE)
    schema = ApiKeyAuthenticationSchema()
    with caplog.at_level(logging.DEBUG):
        assert schema.is_authenticated(headers(A_KEY)) is False
        with pytest.raises(UnauthorizedException, match=r"^Invalid API key\.$"):
            schema.verify_authenticated(headers(A_KEY))
    errors = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 2 and all(r.getMessage().startswith("An error occurred: ") for r in errors)
    assert not any("the-secret" in r.getMessage() or A_KEY in r.getMessage() for r in caplog.records)


@pytest.fixture
def store_url(empty_database, settings_env):
    """A store started on an empty database by its own start-up (the settings name it)."""
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import initialize_authentication_db

    settings_env(empty_database)
    initialize_authentication_db(AuthenticationDbSettings())
    return empty_database


@pytest.fixture
def client_key(store_url):
    return CreateClientService(ClientStorage(SqlAlchemyClientRepository(store_url))).create_client("guarded").api_key


def test_keys_of_stored_clients(client_key, pg_catalog):
    schema = ApiKeyAuthenticationSchema()
    assert schema.is_authenticated(headers(client_key)) is True
    assert schema.verify_authenticated(headers(client_key, name="x-api-key")) is None
    assert schema.is_authenticated(headers(client_key[:-1])) is False
    pg_catalog("UPDATE clients SET is_active = false")
    with pytest.raises(UnauthorizedException, match=r"^Invalid API key\.$"):
        schema.verify_authenticated(headers(client_key))


def test_checks_share_one_engine_and_hold_the_connection_count(client_key, pg_catalog, store_url):
    from vorn_core.authentication.database import DatabaseAdapter

    database = store_url.rsplit("/", 1)[1]
    count = "SELECT count(*) FROM pg_stat_activity WHERE datname = :db"
    schema = ApiKeyAuthenticationSchema()
    schema.verify_authenticated(headers(client_key))
    engine = DatabaseAdapter.engine
    [(before,)] = pg_catalog(count, db=database)
    for _ in range(300):
        schema.verify_authenticated(headers(client_key))
    [(after,)] = pg_catalog(count, db=database)
    assert DatabaseAdapter.engine is engine
    assert after <= before


# ---------------------------------------------------------------- served


def served_requests(uvicorn_serving, log, env, requests):
    answers = []
    with uvicorn_serving(HERE, "guarded_app:app", log, env) as base:
        with httpx.Client(base_url=base, timeout=10) as client:
            for header in requests:
                response = client.get("/api/guarded/ping", headers=header)
                answers.append((response.status_code, response.json()))
    return answers


def test_served_guard_over_the_store(uvicorn_serving, client_key, store_url, tmp_path):
    refusal = (401, {"detail": "Invalid API key."})
    requests = [{}, {"X-Api-Key": ""}, {"X-Api-Key": "garbage"}, {"X-Api-Key": client_key + "x"},
                {"X-Api-Key": client_key}, {"X-Api-Key": "ops"}]  # fmt: skip
    env = {"DATABASE_AUTHENTICATION_URL": store_url, "AUTH_SECRET_KEY": "k", "VORN_WHITELISTED_KEYS": "ops"}
    answers = served_requests(uvicorn_serving, tmp_path / "server.log", env, requests)
    assert answers == [refusal] * 4 + [(200, {"data": {"pong": True}, "meta": None})] * 2


def test_served_guard_with_the_store_down(uvicorn_serving, tmp_path):
    log = tmp_path / "server.log"
    env = {"DATABASE_AUTHENTICATION_URL": UNREACHABLE, "AUTH_SECRET_KEY": "k"}
    answers = served_requests(uvicorn_serving, log, env, [{"X-Api-Key": A_KEY}])
    assert answers == [(401, {"detail": "Invalid API key."})]
    lines = log.read_text().splitlines()
    assert len([line for line in lines if "An error occurred: " in line]) == 1
    assert not any("the-secret" in line for line in lines)
