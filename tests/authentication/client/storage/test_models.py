import datetime
import uuid
from types import SimpleNamespace

import pytest
from pydantic import BaseModel, ValidationError

from vorn_core.authentication.client.storage import models
from vorn_core.authentication.client.storage.models import Client, ClientBasic, ClientModel

UID = uuid.UUID("3f2a8c1e-5b7d-4e9f-a0c1-2d3e4f5a6b7c")
WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)


def test_module_and_classes():
    assert models.__doc__ == "Client models."
    assert [n for n in vars(models) if n in ("Client", "ClientBasic", "ClientModel")] == [
        "Client",
        "ClientBasic",
        "ClientModel",
    ]
    assert Client.__bases__ == (BaseModel,)
    assert ClientBasic.__bases__ == (BaseModel,)
    assert ClientModel.__bases__ == (ClientBasic,)
    assert Client.__doc__ == "Client model for public use."
    assert ClientBasic.__doc__ == "Client model with only the basic values for validation."
    assert ClientModel.__doc__ == "Client model for internal purposes."
    assert all(cls.__module__ == "vorn_core.authentication.client.storage.models" for cls in (Client, ClientBasic, ClientModel))


def test_configuration():
    assert ClientBasic.model_config == {"from_attributes": True}
    assert ClientModel.model_config == {"from_attributes": True}
    assert Client.model_config == {}


def test_fields_and_schema_match_the_declared_types():
    assert ClientBasic.model_json_schema() == {
        "description": "Client model with only the basic values for validation.",
        "properties": {
            "id": {"format": "uuid", "title": "Id", "type": "string"},
            "name": {"title": "Name", "type": "string"},
            "secret": {"title": "Secret", "type": "string"},
        },
        "required": ["id", "name", "secret"],
        "title": "ClientBasic",
        "type": "object",
    }
    created = {"anyOf": [{"format": "date-time", "type": "string"}, {"type": "null"}], "default": None, "title": "Created At"}
    assert ClientModel.model_json_schema()["properties"]["created_at"] == created
    assert Client.model_json_schema()["properties"]["created_at"] == created
    assert list(Client.model_fields) == ["id", "name", "api_key", "is_active", "created_at"]
    assert list(ClientModel.model_fields) == ["id", "name", "secret", "is_active", "created_at"]
    assert ClientModel.model_json_schema()["required"] == ["id", "name", "secret", "is_active"]
    assert Client.model_json_schema()["required"] == ["id", "name", "api_key", "is_active"]


def test_client_model_from_attributes():
    row = SimpleNamespace(id=UID, name="acme", secret="s", is_active=True, created_at=WHEN, users=[1, 2])
    model = ClientModel.model_validate(row)
    assert model.model_dump() == {"id": UID, "name": "acme", "secret": "s", "is_active": True, "created_at": WHEN}
    assert list(model.model_dump()) == ["id", "name", "secret", "is_active", "created_at"]
    assert ClientBasic.model_validate(row).model_dump() == {"id": UID, "name": "acme", "secret": "s"}


def test_client_is_not_read_from_attributes():
    row = SimpleNamespace(id=UID, name="acme", api_key="k", is_active=True)
    with pytest.raises(ValidationError) as info:
        Client.model_validate(row)
    assert info.value.errors()[0]["type"] == "model_type"


def test_defaults_and_coercion():
    model = ClientModel(id=str(UID), name="acme", secret="s", is_active=True)
    assert model.created_at is None and model.id == UID
    client = Client(id=UID, name="acme", api_key="k", is_active=False, created_at="2026-01-02T03:04:05Z")
    assert client.created_at == WHEN
    assert list(client.model_dump()) == ["id", "name", "api_key", "is_active", "created_at"]


@pytest.mark.parametrize(
    "cls, values, missing",
    [
        (ClientBasic, {"id": UID, "name": "n"}, ("secret",)),
        (Client, {"id": UID, "name": "n"}, ("api_key", "is_active")),
        (ClientModel, {"name": "n", "secret": "s"}, ("id", "is_active")),
    ],
)
def test_missing_fields_are_validation_errors(cls, values, missing):
    with pytest.raises(ValidationError) as info:
        cls(**values)
    assert info.value.title == cls.__name__
    assert [(e["type"], e["loc"]) for e in info.value.errors()] == [("missing", (name,)) for name in missing]


def test_values_of_the_wrong_type():
    with pytest.raises(ValidationError) as info:
        ClientModel(id="nope", name=1, secret="s", is_active="maybe", created_at="yesterday")
    assert [(e["loc"][0], e["type"]) for e in info.value.errors()] == [
        ("id", "uuid_parsing"),
        ("name", "string_type"),
        ("is_active", "bool_parsing"),
        ("created_at", "datetime_from_date_parsing"),
    ]


def test_records_are_mutable_and_unvalidated_on_assignment():
    model = ClientModel(id=UID, name="n", secret="s", is_active=True)
    model.secret = 5
    assert model.secret == 5


def test_python_subclass_of_a_native_record():
    class Tagged(ClientModel):
        tags: list[str] = []

    tagged = Tagged.model_validate(SimpleNamespace(id=UID, name="n", secret="s", is_active=True, tags=["a"]))
    assert list(Tagged.model_fields) == ["id", "name", "secret", "is_active", "created_at", "tags"]
    assert (tagged.tags, tagged.created_at) == (["a"], None)
    assert Tagged.model_config == {"from_attributes": True}


def test_records_pickle_by_their_module_path():
    import pickle

    model = ClientModel(id=UID, name="n", secret="s", is_active=True, created_at=WHEN)
    assert pickle.loads(pickle.dumps(model)) == model
