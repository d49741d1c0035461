import abc
import inspect
import uuid
from types import SimpleNamespace

import pytest
from pydantic import BaseModel, ValidationError

import vorn_core.authentication.plugin as plugin_package
import vorn_core.authentication.plugin.storage as storage_package
from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vorn_core.authentication.plugin.storage.storage import ThirdPartyIntegrationStorage

CLIENT, USER, ID = (uuid.uuid4() for _ in range(3))
BASIC = ["id", "client_id", "user_id", "connector", "user_identifier"]
OPERATIONS = ["has_integration", "get_integration", "get_integrations", "create_integration", "delete_integration"]


def full(**overrides):
    values = dict(id=ID, client_id=CLIENT, user_id=USER, connector="drive", user_identifier="u@x", auth_string="tok", auth_scopes=["read"])
    values.update(overrides)
    return values


def test_packages():
    assert plugin_package.__doc__ == "Plugin Authentication Modules."
    assert storage_package.__doc__ == "Third party integration storage definitions."


def test_record_shapes():
    assert ThirdPartyIntegrationAuthBasic.__bases__ == (BaseModel,)
    assert ThirdPartyIntegrationAuth.__bases__ == (ThirdPartyIntegrationAuthBasic,)
    assert ThirdPartyIntegrationAuthBasic.__doc__ == "Third-party integration auth basic model."
    assert ThirdPartyIntegrationAuth.__doc__ == "Third-party integration auth model."
    assert ThirdPartyIntegrationAuthBasic.model_config == {}
    assert ThirdPartyIntegrationAuth.model_config == {"from_attributes": True}
    assert list(ThirdPartyIntegrationAuthBasic.model_fields) == BASIC
    assert list(ThirdPartyIntegrationAuth.model_fields) == [*BASIC, "auth_string", "auth_scopes"]
    schema = ThirdPartyIntegrationAuth.model_json_schema()
    assert schema["required"] == ["client_id", "user_id", "connector", "user_identifier", "auth_string", "auth_scopes"]
    assert schema["properties"]["auth_scopes"] == {"items": {"type": "string"}, "title": "Auth Scopes", "type": "array"}
    assert schema["properties"]["id"] == {
        "anyOf": [{"format": "uuid", "type": "string"}, {"type": "null"}], "default": None, "title": "Id",
    }


def test_basic_without_id_and_missing_fields():
    assert ThirdPartyIntegrationAuthBasic(client_id=CLIENT, user_id=USER, connector="c", user_identifier="u").id is None
    with pytest.raises(ValidationError) as info:
        ThirdPartyIntegrationAuthBasic(id=ID)
    assert [e["loc"] for e in info.value.errors()] == [(n,) for n in BASIC[1:]]
    with pytest.raises(ValidationError) as info:
        ThirdPartyIntegrationAuth(**{k: v for k, v in full().items() if k not in ("auth_string", "auth_scopes")})
    assert [(e["type"], e["loc"]) for e in info.value.errors()] == [("missing", ("auth_string",)), ("missing", ("auth_scopes",))]


def test_full_record_from_attributes_and_empty_scopes():
    row = SimpleNamespace(**full(auth_scopes=[]), created=True)
    record = ThirdPartyIntegrationAuth.model_validate(row)
    assert record.model_dump() == full(auth_scopes=[])
    assert list(record.model_dump()) == [*BASIC, "auth_string", "auth_scopes"]


def test_basic_refuses_attribute_objects():
    with pytest.raises(ValidationError) as info:
        ThirdPartyIntegrationAuthBasic.model_validate(SimpleNamespace(**full()))
    assert info.value.errors()[0]["type"] == "model_type"


def test_basic_validation_of_a_full_record_keeps_the_object():
    record = ThirdPartyIntegrationAuth(**full())
    assert ThirdPartyIntegrationAuthBasic.model_validate(record) is record

    class Holder(BaseModel):
        integrations: list[ThirdPartyIntegrationAuthBasic]

    dumped = Holder(integrations=[record]).model_dump()
    assert dumped == {"integrations": [{k: full()[k] for k in BASIC}]}


def test_scopes_must_be_texts():
    with pytest.raises(ValidationError) as info:
        ThirdPartyIntegrationAuth(**full(auth_scopes=["ok", 3]))
    assert [(e["type"], e["loc"]) for e in info.value.errors()] == [("string_type", ("auth_scopes", 1))]


def test_storage_interface():
    assert ThirdPartyIntegrationStorage.__bases__ == (abc.ABC,)
    assert ThirdPartyIntegrationStorage.__doc__ == "Third-party integration storage interface."
    assert [n for n in vars(ThirdPartyIntegrationStorage) if not n.startswith("_")] == OPERATIONS
    assert ThirdPartyIntegrationStorage.__abstractmethods__ == frozenset(OPERATIONS)
    parameters = {name: list(inspect.signature(getattr(ThirdPartyIntegrationStorage, name)).parameters) for name in OPERATIONS}
    assert parameters == {
        "has_integration": ["self", "client_id", "user_id", "connector"],
        "get_integration": ["self", "client_id", "user_id", "connector"],
        "get_integrations": ["self", "client_id", "user_id"],
        "create_integration": ["self", "integration"],
        "delete_integration": ["self", "client_id", "user_id", "connector"],
    }
    with pytest.raises(TypeError):
        ThirdPartyIntegrationStorage()
    partial = type("Partial", (ThirdPartyIntegrationStorage,), {n: lambda self, *a: None for n in OPERATIONS[:4]})
    with pytest.raises(TypeError):
        partial()


def test_python_implementation():
    class Memory(ThirdPartyIntegrationStorage):
        def __init__(self):
            self.rows = []

        def has_integration(self, client_id, user_id, connector):
            return self.get_integration(client_id, user_id, connector) is not None

        def get_integration(self, client_id, user_id, connector):
            return next((r for r in self.get_integrations(client_id, user_id) if r.connector == connector), None)

        def get_integrations(self, client_id, user_id):
            return [r for r in self.rows if (r.client_id, r.user_id) == (client_id, user_id)]

        def create_integration(self, integration):
            self.rows.append(integration)
            return integration

        def delete_integration(self, client_id, user_id, connector):
            self.rows = [r for r in self.rows if (r.client_id, r.user_id, r.connector) != (client_id, user_id, connector)]

    store = Memory()
    store.create_integration(ThirdPartyIntegrationAuth(**full()))
    assert store.has_integration(CLIENT, USER, "drive")
    store.delete_integration(CLIENT, USER, "drive")
    assert store.get_integrations(CLIENT, USER) == []
