import abc
import datetime
import inspect
import uuid
from types import SimpleNamespace

import pytest
from pydantic import BaseModel, ValidationError

import vorn_core.authentication.token as token_package
import vorn_core.authentication.token.storage as storage_package
import vorn_core.authentication.token.storage.repository as repository_package
from vorn_core.authentication.token.storage import models, token_storage
from vorn_core.authentication.token.storage.models import Token, TokenComplete
from vorn_core.authentication.token.storage.repository import base_repository
from vorn_core.authentication.token.storage.repository.base_repository import BaseTokenRepository
from vorn_core.authentication.token.storage.token_storage import TokenStorage

CLIENT, USER, TOKEN = (uuid.uuid4() for _ in range(3))
OPERATIONS = ["get_token", "create_token", "revoke_token"]


def test_modules_and_packages():
    assert token_package.__doc__ == "Token Helpers."
    assert storage_package.__doc__ == "Token Storage."
    assert repository_package.__doc__ == "Token repository."
    assert models.__doc__ == "Token models."
    assert base_repository.__doc__ == "Base token repository."
    assert token_storage.__doc__ == "Token storage."


def test_records():
    assert [n for n in vars(models) if n in ("Token", "TokenComplete")] == ["TokenComplete", "Token"]
    assert Token.__bases__ == (BaseModel,) and TokenComplete.__bases__ == (BaseModel,)
    assert Token.__doc__ == "Token model."
    assert TokenComplete.__doc__ == "Token model with complete data."
    assert Token.model_config == {"from_attributes": True}
    assert TokenComplete.model_config == {"from_attributes": True}
    assert list(Token.model_fields) == ["id", "user_id", "client_id", "is_revoked"]
    assert list(TokenComplete.model_fields) == [
        "id", "token", "token_type", "expires_at", "is_revoked", "user_id", "client_id",
    ]
    assert all(field.is_required() for field in [*Token.model_fields.values(), *TokenComplete.model_fields.values()])
    properties = TokenComplete.model_json_schema()["properties"]
    assert properties["expires_at"] == {"format": "date-time", "title": "Expires At", "type": "string"}
    assert properties["id"] == {"format": "uuid", "title": "Id", "type": "string"}
    assert properties["is_revoked"] == {"title": "Is Revoked", "type": "boolean"}


def test_token_from_attributes():
    row = SimpleNamespace(id=TOKEN, user_id=USER, client_id=CLIENT, is_revoked=False, user=object())
    token = Token.model_validate(row)
    assert token.model_dump() == {"id": TOKEN, "user_id": USER, "client_id": CLIENT, "is_revoked": False}
    complete = TokenComplete.model_validate(
        SimpleNamespace(
            id=TOKEN, token="t", token_type="Bearer", expires_at="2026-01-01T00:00:00Z",
            is_revoked=False, user_id=USER, client_id=CLIENT,
        )
    )
    assert complete.expires_at == datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    assert list(complete.model_dump()) == list(TokenComplete.model_fields)


@pytest.mark.parametrize("cls", [Token, TokenComplete])
def test_every_field_missing_is_reported(cls):
    with pytest.raises(ValidationError) as info:
        cls()
    assert [(e["type"], e["loc"]) for e in info.value.errors()] == [("missing", (n,)) for n in cls.model_fields]
    with pytest.raises(ValidationError) as info:
        cls.model_validate(SimpleNamespace(id=TOKEN))
    assert len(info.value.errors()) == len(cls.model_fields) - 1


def test_interface():
    assert BaseTokenRepository.__bases__ == (abc.ABC,)
    assert BaseTokenRepository.__doc__ == "Base repository interface."
    assert [n for n in vars(BaseTokenRepository) if not n.startswith("_")] == OPERATIONS
    assert BaseTokenRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert BaseTokenRepository.get_token.__doc__.startswith("Get token.")
    assert "The token ID (jti)" in BaseTokenRepository.get_token.__doc__
    assert BaseTokenRepository.create_token.__doc__.startswith("Create token.")
    assert BaseTokenRepository.revoke_token.__doc__.startswith("Revoke a token.")
    assert "True if token was found and revoked, False otherwise" in BaseTokenRepository.revoke_token.__doc__
    for name in ("get_token", "revoke_token"):
        signature = inspect.signature(getattr(BaseTokenRepository, name))
        assert list(signature.parameters) == ["self", "client_id", "user_id", "token_id"]
        assert all(p.default is p.empty for p in signature.parameters.values())
    assert inspect.signature(BaseTokenRepository.create_token).parameters["token"].annotation is Token
    with pytest.raises(TypeError):
        BaseTokenRepository()
    for missing in OPERATIONS:
        partial = type("Partial", (BaseTokenRepository,), {n: lambda self, *a: None for n in OPERATIONS if n != missing})
        with pytest.raises(TypeError):
            partial()
    complete = type("Complete", (BaseTokenRepository,), {n: lambda self, *a: None for n in OPERATIONS})
    assert isinstance(complete(), BaseTokenRepository)
    assert BaseTokenRepository.get_token(None, CLIENT, USER, TOKEN) is None


def test_storage_shape(recorder):
    repository = recorder()
    storage = TokenStorage(repository)
    assert TokenStorage.__bases__ == (object,)
    assert TokenStorage.__doc__ == "Token storage."
    assert vars(storage) == {"repository": repository}
    assert [n for n in vars(TokenStorage) if n == "__init__" or not n.startswith("_")] == ["__init__", *OPERATIONS]
    assert TokenStorage.__init__.__doc__.startswith("Initialize the storage with the given repository.")
    assert TokenStorage.get_token.__doc__.startswith("Get token.")
    assert "Token: The token" in TokenStorage.get_token.__doc__
    assert TokenStorage.create_token.__doc__.startswith("Create token.")
    assert TokenStorage.revoke_token.__doc__.startswith("Revoke a token.")


@pytest.mark.parametrize("operation", ["get_token", "revoke_token"])
@pytest.mark.parametrize(
    "call",
    [
        lambda op: op(client_id=CLIENT, user_id=USER, token_id=TOKEN),
        lambda op: op(token_id=TOKEN, user_id=USER, client_id=CLIENT),
        lambda op: op(CLIENT, USER, TOKEN),
        lambda op: op(CLIENT, token_id=TOKEN, user_id=USER),
    ],
)
def test_three_ids_reach_the_repository_positionally(recorder, operation, call):
    result = object()
    repository = recorder(**{operation: result})
    assert call(getattr(TokenStorage(repository), operation)) is result
    assert repository.calls == [(operation, (CLIENT, USER, TOKEN), {})]


@pytest.mark.parametrize("operation, missing", [("get_token", None), ("revoke_token", False)])
def test_missing_record_is_no_error(recorder, operation, missing):
    repository = recorder(**{operation: missing})
    assert getattr(TokenStorage(repository), operation)(CLIENT, USER, TOKEN) is missing


def test_create_token_forwards_the_record_and_answers_none(recorder):
    token = Token(id=TOKEN, user_id=USER, client_id=CLIENT, is_revoked=False)
    repository = recorder(create_token="ignored")
    assert TokenStorage(repository).create_token(token=token) is None
    assert repository.calls == [("create_token", (token,), {})]
    assert repository.calls[0][1][0] is token


@pytest.mark.parametrize("operation, args", [("get_token", (CLIENT, USER, TOKEN)), ("create_token", (None,)), ("revoke_token", (CLIENT, USER, TOKEN))])
def test_repository_errors_pass_unchanged(recorder, operation, args):
    error = LookupError("boom")
    with pytest.raises(LookupError) as info:
        getattr(TokenStorage(recorder(**{operation: error})), operation)(*args)
    assert info.value is error


def test_storage_does_not_check_its_arguments(recorder):
    repository = recorder(get_token="x")
    assert TokenStorage(repository).get_token("a", 1, None) == "x"
    assert repository.calls == [("get_token", ("a", 1, None), {})]
    with pytest.raises(TypeError):
        TokenStorage(repository).get_token(CLIENT, USER)
