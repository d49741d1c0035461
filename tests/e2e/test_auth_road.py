"""The whole authentication road on PostgreSQL: a client, a user of it, a
log-in, the token verified, revoked and then refused; driven in-process
through the services and over HTTP through a plug-in route, in-process and
served by uvicorn."""

import importlib
import logging
import sys
import uuid
from pathlib import Path

import httpx
import pytest
from fastapi.testclient import TestClient
from jose import jwt
from jose.exceptions import JWTError


HERE = Path(__file__).resolve().parent
SIGNING_KEY = "road-signing-key-" + uuid.uuid4().hex


@pytest.fixture(scope="module")
def road_env(database_factory):
    """A database of its own brought to schema version 1 by the store's own
    start-up, and the environment that names it."""
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import initialize_authentication_db

    env = {"DATABASE_AUTHENTICATION_URL": database_factory(), "AUTH_SECRET_KEY": SIGNING_KEY}
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)
        for name in ("AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES"):
            patch.delenv(name, raising=False)
        AuthenticationDbSettings._instance = None
        initialize_authentication_db(AuthenticationDbSettings())
        yield env
        AuthenticationDbSettings._instance = None


@pytest.fixture(scope="module")
def host_app(road_env):
    """The host's app built in this process, beside the process-wide manager."""
    from vorn_core.plugin.manager import PluginManager

    sys.path.insert(0, str(HERE))
    saved = PluginManager.__dict__.get("_instance")
    PluginManager._instance = None
    try:
        return importlib.import_module("auth_host").create_app()
    finally:
        PluginManager._instance = saved
        sys.path.remove(str(HERE))


@pytest.fixture(scope="module")
def served_host(road_env, tmp_path_factory, uvicorn_serving):
    """Base URL of the host served by uvicorn in its own process, which logs
    every request, and the path of its log."""
    log = tmp_path_factory.mktemp("auth-host") / "server.log"
    with uvicorn_serving(HERE, "auth_host:create_app", log, road_env, ("--factory", "--log-level", "info")) as base:
        yield base, log


def test_the_road_in_process(road_env, caplog):
    from vorn_core.authentication.client.service.create_client_service import CreateClientService
    from vorn_core.authentication.client.storage.client_storage import ClientStorage
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
    from vorn_core.authentication.token.service.revoke_token_service import RevokeTokenService
    from vorn_core.authentication.token.service.verify_token_service import VerifyTokenService
    from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vorn_core.authentication.token.storage.token_storage import TokenStorage
    from vorn_core.authentication.user.service.authentication_service import AuthenticateUserService
    from vorn_core.authentication.user.service.create_user_service import CreateUserService
    from vorn_core.authentication.user.service.get_user_service import GetUserService
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository
    from vorn_core.authentication.user.storage.user_storage import UserStorage

    caplog.set_level(logging.DEBUG)
    url = road_env["DATABASE_AUTHENTICATION_URL"]
    clients = ClientStorage(SqlAlchemyClientRepository(url))
    users = UserStorage(SqlAlchemyUserRepository(url))
    tokens = TokenStorage(SqlAlchemyTokenRepository(url))
    get_user = GetUserService(users, clients, SqlAlchemyThirdPartyIntegrationRepository(url))

    client = CreateClientService(clients).create_client("road-in-process")
    user = CreateUserService(users, clients).create_user(client.api_key, "ada@example.org")
    token = AuthenticateUserService(tokens, get_user).authenticate_user(client.api_key, "ada@example.org", user.secret)
    verify, revoke = VerifyTokenService(tokens, clients), RevokeTokenService(tokens, clients)
    assert verify.verify_token_and_get_user_id(client.api_key, token.token) == user.id
    assert revoke.revoke_token(client.api_key, token.token) is True
    with pytest.raises(JWTError, match="Token has been revoked."):
        verify.verify_token_and_get_user_id(client.api_key, token.token)

    for secret in (client.api_key, user.secret, user.secret.rsplit(".", 1)[1], token.token, SIGNING_KEY):
        assert secret not in caplog.text


@pytest.fixture(params=["in-process", "uvicorn"])
def http(request):
    if request.param == "in-process":
        with TestClient(request.getfixturevalue("host_app")) as c:
            yield c
    else:
        base, _ = request.getfixturevalue("served_host")
        with httpx.Client(base_url=base, timeout=30) as c:
            yield c


def post(http, path, body=None, **headers):
    return http.post("/api/accounts" + path, json=body or {}, headers=headers)


def test_the_road_over_http(http):
    name = "road-" + uuid.uuid4().hex[:8]
    created = post(http, "/clients", {"name": name})
    assert created.status_code == 200, created.text
    api_key = created.json()["data"]["api_key"]
    key = {"X-Api-Key": api_key}

    user = post(http, "/users", {"identifier": name + "@example.org"}, **key).json()["data"]
    assert user["secret"].startswith("sk-user-") and user["secret_preview"] == "sk-user-..." + user["secret"][-8:]
    login = post(http, "/login", {"identifier": name + "@example.org", "secret": user["secret"]}, **key)
    token = login.json()["data"]
    assert token["token_type"] == "Bearer" and token["user_id"] == user["id"]
    assert jwt.decode(token["token"], SIGNING_KEY, algorithms=["HS256"])["jti"] == token["id"]
    bearer = {**key, "Authorization": "Bearer " + token["token"]}

    assert http.get("/api/accounts/me", headers=bearer).json() == {"data": {"user_id": user["id"]}, "meta": None}
    assert post(http, "/logout", **bearer).json()["data"] == {"revoked": True}
    refused = http.get("/api/accounts/me", headers=bearer)
    assert (refused.status_code, refused.json()) == (401, {"detail": "Token has been revoked."})


def test_refusals_over_http(http):
    name = "refusals-" + uuid.uuid4().hex[:8]
    api_key = post(http, "/clients", {"name": name}).json()["data"]["api_key"]
    other_key = post(http, "/clients", {"name": name + "-other"}).json()["data"]["api_key"]
    key = {"X-Api-Key": api_key}
    user = post(http, "/users", {"identifier": name}, **key).json()["data"]
    token = post(http, "/login", {"identifier": name, "secret": user["secret"]}, **key).json()["data"]["token"]

    def answer(response):
        return response.status_code, response.json()["detail"]

    assert answer(post(http, "/users", {"identifier": "x"})) == (401, "Invalid API key.")
    assert answer(post(http, "/users", {"identifier": name}, **key)) == (409, "User already exists.")
    wrong = user["secret"][:-1] + ("A" if user["secret"][-1] != "A" else "B")
    assert answer(post(http, "/login", {"identifier": name, "secret": wrong}, **key)) == (
        401, "Identifier or password is incorrect.")
    assert answer(post(http, "/login", {"identifier": name, "secret": user["secret"]}, **{"X-Api-Key": other_key})) == (
        401, "Identifier or password is incorrect.")

    forged = jwt.encode(jwt.get_unverified_claims(token), "not-the-key", algorithm="HS256")
    for text, detail in [(forged, "Signature verification failed."), ("garbage", None)]:
        status, said = answer(http.get("/api/accounts/me", headers={**key, "Authorization": "Bearer " + text}))
        assert status == 401 and (detail is None or said == detail)
    assert answer(http.get("/api/accounts/me", headers={"X-Api-Key": other_key, "Authorization": "Bearer " + token})) == (
        401, "Token not found.")
    assert post(http, "/logout", **{"X-Api-Key": other_key, "Authorization": "Bearer " + token}).json()["data"] == {
        "revoked": False}
    assert http.get("/api/accounts/me", headers={**key, "Authorization": "Bearer " + token}).status_code == 200


def test_served_log_holds_no_secret(served_host):
    base, log = served_host
    with httpx.Client(base_url=base, timeout=30) as http:
        api_key = post(http, "/clients", {"name": "logged-" + uuid.uuid4().hex[:8]}).json()["data"]["api_key"]
        user = post(http, "/users", {"identifier": "logged"}, **{"X-Api-Key": api_key}).json()["data"]
        token = post(http, "/login", {"identifier": "logged", "secret": user["secret"]},
                     **{"X-Api-Key": api_key}).json()["data"]["token"]
        post(http, "/login", {"identifier": "logged", "secret": user["secret"] + "x"}, **{"X-Api-Key": api_key})
    text = log.read_text()
    assert "POST /api/accounts/login" in text
    for secret in (api_key, user["secret"], token, SIGNING_KEY):
        assert secret not in text
