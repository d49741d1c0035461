import abc
import inspect
import uuid
from types import SimpleNamespace

import pytest
from pydantic import BaseModel, ValidationError

import vorn_core.authentication.user.storage as storage_package
from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vorn_core.authentication.user.storage.models import User, UserBasic, UserComplete, UserModel
from vorn_core.authentication.user.storage.repository.base_repository import BaseRepository
from vorn_core.authentication.user.storage.user_storage import UserStorage

CLIENT, USER = uuid.uuid4(), uuid.uuid4()
PUBLIC = ["id", "identifier", "secret_preview", "is_active", "client_id"]
OPERATIONS = ["get_user", "get_user_by_identifier", "create_user"]


def public(**overrides):
    values = dict(id=USER, identifier="alice", secret_preview="sk-user-...abcdefgh", is_active=True, client_id=CLIENT)
    values.update(overrides)
    return values


def test_record_shapes(own_names):
    assert own_names(storage_package) == []
    assert UserBasic.__bases__ == (BaseModel,) and User.__bases__ == (BaseModel,)
    assert UserModel.__bases__ == (User,) and UserComplete.__bases__ == (User,)
    assert UserBasic.model_config == {}
    assert User.model_config == UserModel.model_config == UserComplete.model_config == {"from_attributes": True}
    assert list(UserBasic.model_fields) == ["id", "identifier", "secret"]
    assert list(User.model_fields) == PUBLIC
    assert list(UserModel.model_fields) == [*PUBLIC, "secret"]
    assert list(UserComplete.model_fields) == [*PUBLIC, "integrations"]
    assert UserComplete.model_fields["integrations"].annotation == list[ThirdPartyIntegrationAuthBasic]
    assert User.model_json_schema()["required"] == PUBLIC[1:]


@pytest.mark.parametrize("cls, extra", [(User, {}), (UserModel, {"secret": "h"}), (UserComplete, {"integrations": []})])
def test_id_defaults_to_none(cls, extra):
    assert cls(**public(id=None), **extra).id is None
    values = public(**extra)
    del values["id"]
    assert cls(**values).id is None


def test_user_model_from_attributes_reads_exactly_its_fields():
    row = SimpleNamespace(**public(), secret="$argon2id$hash", client=object(), tokens=[])
    model = UserModel.model_validate(row)
    assert model.model_dump() == {**public(), "secret": "$argon2id$hash"}


def test_user_basic_is_built_from_named_values_only():
    assert UserBasic(id=str(USER), identifier="a", secret="s").id == USER
    with pytest.raises(ValidationError) as info:
        UserBasic.model_validate(SimpleNamespace(id=USER, identifier="a", secret="s"))
    assert info.value.errors()[0]["type"] == "model_type"


def test_user_complete_with_integrations():
    integration = ThirdPartyIntegrationAuth(client_id=CLIENT, user_id=USER, connector="c", user_identifier="u", auth_string="tok", auth_scopes=[])
    complete = UserComplete(**public(), integrations=[integration])
    assert complete.integrations[0] is integration
    assert complete.model_dump()["integrations"] == [
        {"id": None, "client_id": CLIENT, "user_id": USER, "connector": "c", "user_identifier": "u"}
    ]
    assert "tok" not in complete.model_dump_json()


@pytest.mark.parametrize(
    "cls, values, missing",
    [
        (UserComplete, public(), ["integrations"]),
        (UserModel, public(), ["secret"]),
        (UserBasic, {"id": USER}, ["identifier", "secret"]),
        (User, {}, PUBLIC[1:]),
    ],
)
def test_missing_fields(cls, values, missing):
    with pytest.raises(ValidationError) as info:
        cls(**values)
    assert [(e["type"], e["loc"][0]) for e in info.value.errors()] == [("missing", n) for n in missing]


def test_assignment_is_not_validated():
    model = UserModel(**public(), secret="hash")
    model.secret = "sk-user-whole-key"
    model.is_active = "not checked"
    assert (model.secret, model.is_active) == ("sk-user-whole-key", "not checked")


def test_repository_interface():
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert [n for n in vars(BaseRepository) if not n.startswith("_")] == OPERATIONS
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert [list(inspect.signature(getattr(BaseRepository, n)).parameters) for n in OPERATIONS] == [
        ["self", "client_id", "user_id"],
        ["self", "client_id", "identifier"],
        ["self", "user"],
    ]
    assert inspect.signature(BaseRepository.create_user).return_annotation is UserModel
    for missing in OPERATIONS:
        partial = type("Partial", (BaseRepository,), {n: lambda self, *a: None for n in OPERATIONS if n != missing})
        with pytest.raises(TypeError):
            partial()
    with pytest.raises(TypeError):
        BaseRepository()
    assert BaseRepository.get_user(None, CLIENT, USER) is None


def test_client_and_user_interfaces_are_distinct():
    from vorn_core.authentication.client.storage.repository.base_repository import BaseRepository as ClientRepository

    assert ClientRepository is not BaseRepository
    assert BaseRepository.__module__ == "vorn_core.authentication.user.storage.repository.base_repository"


def test_storage_shape(recorder):
    repository = recorder()
    storage = UserStorage(repository)
    assert UserStorage.__bases__ == (object,)
    assert vars(storage) == {"repository": repository}
    assert [n for n in vars(UserStorage) if n == "__init__" or not n.startswith("_")] == ["__init__", *OPERATIONS]


@pytest.mark.parametrize(
    "operation, args, kwargs, expected",
    [
        ("get_user", (CLIENT, USER), {}, (CLIENT, USER)),
        ("get_user", (), {"user_id": USER, "client_id": CLIENT}, (CLIENT, USER)),
        ("get_user_by_identifier", (CLIENT,), {"identifier": "alice"}, (CLIENT, "alice")),
        ("create_user", (), {"user": "record"}, ("record",)),
    ],
)
def test_forwarding_is_positional_and_result_unchanged(recorder, operation, args, kwargs, expected):
    result = object()
    repository = recorder(**{operation: result})
    assert getattr(UserStorage(repository), operation)(*args, **kwargs) is result
    assert repository.calls == [(operation, expected, {})]


def test_missing_user_is_none_and_errors_pass(recorder):
    assert UserStorage(recorder(get_user_by_identifier=None)).get_user_by_identifier(CLIENT, "nobody") is None
    error = ValueError("integrity")
    with pytest.raises(ValueError) as info:
        UserStorage(recorder(create_user=error)).create_user(UserModel(**public(), secret="h"))
    assert info.value is error
