"""Issuing access tokens: the claims, the expiry in UTC whatever the host's
zone, the record stored before the token is handed out."""

import calendar
import datetime
import time
import uuid

import pytest
from jose import jwt
from jose.exceptions import JOSEError, JWTError
from pydantic import ValidationError

import vorn_core.authentication.token.service as service_package
from vorn_core.authentication.token.service.create_token_service import CreateTokenService
from vorn_core.authentication.token.storage.models import Token, TokenComplete
from vorn_core.authentication.user.storage.models import User

KEY = "issuing-test-key"
UTC = datetime.timezone.utc


@pytest.fixture
def settings_env(monkeypatch, store_state):
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", "postgresql+psycopg2://postgres@127.0.0.1/unused")
    monkeypatch.setenv("AUTH_SECRET_KEY", KEY)
    for name in ("AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def storage(recorder):
    return recorder(create_token=None)


def a_user(**fields):
    values = dict(id=uuid.uuid4(), identifier="zoë.ß@例え.jp", secret_preview="sk-user-...abcdefgh", is_active=True,
                  client_id=uuid.uuid4())
    values.update(fields)
    return User(**values)


def test_shape(own_names):
    assert service_package.__doc__ == "Token related services."
    assert own_names(service_package) == []
    assert CreateTokenService.__doc__ == "Create Token Service."
    assert CreateTokenService.__bases__ == (object,)
    assert vars(CreateTokenService(storage := object())) == {"token_storage": storage}


def test_claims_record_and_result(settings_env, storage):
    user = a_user()
    before = time.time()
    issued = CreateTokenService(storage).create_token(user)

    claims = jwt.decode(issued.token, KEY, algorithms=["HS256"])
    assert list(claims) == ["sub", "client_id", "identifier", "jti", "exp"]
    assert claims["sub"] == str(user.id) and claims["client_id"] == str(user.client_id)
    assert claims["identifier"] == user.identifier
    assert claims["jti"] == str(issued.id)
    assert jwt.get_unverified_header(issued.token) == {"alg": "HS256", "typ": "JWT"}

    assert isinstance(issued, TokenComplete)
    assert (issued.token_type, issued.is_revoked, issued.user_id, issued.client_id) == (
        "Bearer", False, user.id, user.client_id)
    [(name, (record,), _)] = storage.calls
    assert name == "create_token"
    assert record == Token(id=issued.id, user_id=user.id, client_id=user.client_id, is_revoked=False)

    # The default lifetime, 30 days, from the moment of issue.
    assert issued.expires_at.tzinfo is UTC
    assert claims["exp"] == calendar.timegm(issued.expires_at.utctimetuple()) == int(issued.expires_at.timestamp())
    assert before + 43200 * 60 - 1 <= claims["exp"] <= time.time() + 43200 * 60


def test_each_token_has_its_own_id(settings_env, storage):
    service, user = CreateTokenService(storage), a_user()
    first, second = service.create_token(user), service.create_token(user)
    assert first.id != second.id
    assert [call[1][0].id for call in storage.calls] == [first.id, second.id]


@pytest.mark.parametrize("zone", ["Pacific/Kiritimati", "America/Adak", "Asia/Kathmandu"])
def test_expiry_is_the_same_instant_in_every_host_zone(settings_env, storage, zone):
    settings_env.setenv("TZ", zone)
    time.tzset()
    try:
        assert time.localtime().tm_gmtoff != 0
        issued = CreateTokenService(storage).create_token(a_user())
    finally:
        settings_env.delenv("TZ")
        time.tzset()
    exp = jwt.get_unverified_claims(issued.token)["exp"]
    assert abs(exp - (time.time() + 43200 * 60)) < 5
    assert issued.expires_at.utcoffset() == datetime.timedelta(0)


def test_configured_algorithm_and_lifetime(settings_env, storage):
    settings_env.setenv("AUTH_ALGORITHM", "HS512")
    settings_env.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "5")
    issued = CreateTokenService(storage).create_token(a_user())
    assert jwt.get_unverified_header(issued.token)["alg"] == "HS512"
    claims = jwt.decode(issued.token, KEY, algorithms=["HS512"])
    assert abs(claims["exp"] - (time.time() + 300)) < 5
    with pytest.raises(JWTError):
        jwt.decode(issued.token, KEY, algorithms=["HS256"])


@pytest.mark.parametrize("delta", [None, datetime.timedelta(0)])
def test_access_token_defaults_to_fifteen_minutes(settings_env, delta):
    data = {"sub": "x"}
    args = (data,) if delta is None else (data, delta)
    token, expiry = CreateTokenService(None)._create_access_token(*args)
    assert data == {"sub": "x"}
    assert jwt.decode(token, KEY, algorithms=["HS256"]) == {"sub": "x", "exp": calendar.timegm(expiry.utctimetuple())}
    assert abs((expiry - datetime.datetime.now(UTC)).total_seconds() - 900) < 5


def test_negative_lifetime_issues_an_expired_token(settings_env):
    token, expiry = CreateTokenService(None)._create_access_token({"sub": "x"}, datetime.timedelta(minutes=-1))
    assert jwt.get_unverified_claims(token)["exp"] < time.time()


def test_failures_store_nothing_and_return_nothing(settings_env, recorder):
    failing = recorder(create_token=RuntimeError("database is down"))
    with pytest.raises(RuntimeError, match="database is down"):
        CreateTokenService(failing).create_token(a_user())

    storage = recorder(create_token=None)
    with pytest.raises(ValidationError):  # a user without an id gets no record
        CreateTokenService(storage).create_token(a_user(id=None))
    settings_env.setenv("AUTH_ALGORITHM", "XS999")
    from vorn_core.authentication.config import AuthenticationDbSettings

    AuthenticationDbSettings._instance = None
    with pytest.raises(JOSEError, match="XS999 not supported"):
        CreateTokenService(storage).create_token(a_user())
    assert storage.calls == []


def test_missing_signing_key_is_the_settings_error(settings_env, storage):
    settings_env.delenv("AUTH_SECRET_KEY")
    with pytest.raises(ValueError, match="auth_secret_key must be provided"):
        CreateTokenService(storage).create_token(a_user())
    assert storage.calls == []
