import abc
import inspect
import typing
import uuid

import pytest

import vorn_core.authentication.client.storage as storage_package
import vorn_core.authentication.client.storage.repository as repository_package
from vorn_core.authentication.client.helper.helper import ClientHelper
from vorn_core.authentication.client.storage import client_storage as storage_module
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.models import ClientBasic, ClientModel
from vorn_core.authentication.client.storage.repository import base_repository
from vorn_core.authentication.client.storage.repository.base_repository import BaseRepository
from vorn_core.exception import InvalidClientException

UID = uuid.UUID("3f2a8c1e-5b7d-4e9f-a0c1-2d3e4f5a6b7c")
STORED = ClientModel(id=UID, name="acme", secret="stored-secret", is_active=True)


def key_for(client_id, secret="any-secret"):
    return ClientHelper().build_api_key(ClientBasic(id=client_id, name="whatever", secret=secret))


def test_modules_and_packages(own_names):
    assert storage_package.__doc__ == "Client Storage."
    assert repository_package.__doc__ == "Token repository."
    assert base_repository.__doc__ == "Base client repository."
    assert storage_module.__doc__ == "Base Client storage."
    for package in (storage_package, repository_package):
        assert own_names(package) == []


def test_repository_interface():
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert BaseRepository.__doc__ == "Base repository interface."
    assert [n for n in vars(BaseRepository) if not n.startswith("_")] == ["create_client", "get_client_by_id"]
    assert BaseRepository.__abstractmethods__ == frozenset({"create_client", "get_client_by_id"})
    assert BaseRepository.create_client.__doc__.startswith("Create client.")
    assert BaseRepository.get_client_by_id.__doc__.startswith("Get client by id.")
    signature = inspect.signature(BaseRepository.create_client)
    assert list(signature.parameters) == ["self", "client"]
    assert signature.parameters["client"].annotation is ClientBasic
    assert signature.return_annotation is ClientModel
    signature = inspect.signature(BaseRepository.get_client_by_id)
    assert list(signature.parameters) == ["self", "client_id"]
    assert signature.parameters["client_id"].annotation is uuid.UUID
    assert typing.get_args(signature.return_annotation) == (ClientModel, type(None))
    with pytest.raises(TypeError):
        BaseRepository()
    with pytest.raises(TypeError):
        type("Half", (BaseRepository,), {"create_client": lambda self, client: None})()


def test_python_subclass_implements_the_interface():
    class Memory(BaseRepository):
        def __init__(self):
            self.rows = {}

        def create_client(self, client):
            self.rows[client.id] = ClientModel(**client.model_dump(), is_active=True)
            return self.rows[client.id]

        def get_client_by_id(self, client_id):
            return self.rows.get(client_id)

    storage = ClientStorage(Memory())
    created = storage.create_client(ClientBasic(id=UID, name="acme", secret="s"))
    assert storage.get_client_by_api_key(key_for(UID)) is created
    assert storage.get_client_by_id(uuid.uuid4()) is None


def test_abstract_bodies_answer_none():
    assert BaseRepository.create_client(object(), None) is None
    assert BaseRepository.get_client_by_id(object(), UID) is None


def test_constructor_fields_in_order(recorder):
    repository = recorder()
    storage = ClientStorage(repository)
    assert list(vars(storage)) == ["repository", "client_helper"]
    assert storage.repository is repository
    assert type(storage.client_helper) is ClientHelper
    assert ClientStorage.__bases__ == (object,)
    assert ClientStorage.__doc__ == "Client storage."
    assert [n for n in vars(ClientStorage) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "create_client",
        "get_client_by_id",
        "get_client_by_api_key",
    ]
    assert ClientStorage.__init__.__doc__.startswith("Initialize the storage.")
    assert ClientStorage.get_client_by_api_key.__doc__.startswith("Get client by API key.")
    assert str(inspect.signature(ClientStorage.get_client_by_api_key)).startswith("(self, api_key: str)")


@pytest.mark.parametrize(
    "operation, argument",
    [("create_client", ClientBasic(id=UID, name="acme", secret="s")), ("get_client_by_id", UID)],
)
def test_forwarding_is_positional_and_result_unchanged(operation, argument, recorder):
    result = object()
    repository = recorder(**{operation: result})
    storage = ClientStorage(repository)
    assert getattr(storage, operation)(argument) is result
    assert repository.calls == [(operation, (argument,), {})]
    assert repository.calls[0][1][0] is argument


def test_forwarding_by_keyword_reaches_repository_positionally(recorder):
    repository = recorder(get_client_by_id=None)
    assert ClientStorage(repository).get_client_by_id(client_id=UID) is None
    assert repository.calls == [("get_client_by_id", (UID,), {})]


def test_repository_errors_pass_unchanged(recorder):
    error = RuntimeError("database down")
    repository = recorder(create_client=error)
    with pytest.raises(RuntimeError) as info:
        ClientStorage(repository).create_client(ClientBasic(id=UID, name="n", secret="s"))
    assert info.value is error


def test_lookup_by_api_key_uses_only_the_id(recorder):
    repository = recorder(get_client_by_id=STORED)
    storage = ClientStorage(repository)
    assert storage.get_client_by_api_key(key_for(UID, secret="differs")) is STORED
    assert repository.calls == [("get_client_by_id", (UID,), {})]


def test_lookup_by_api_key_of_unknown_client_is_none(recorder):
    repository = recorder(get_client_by_id=None)
    assert ClientStorage(repository).get_client_by_api_key(key_for(uuid.uuid4())) is None


@pytest.mark.parametrize("key", ["sk-client-abc.def", "sk-client-..", "nonsense"])
def test_lookup_by_bad_key_raises_before_the_repository(key, recorder):
    repository = recorder(get_client_by_id=STORED)
    with pytest.raises(InvalidClientException):
        ClientStorage(repository).get_client_by_api_key(key)
    assert repository.calls == []


def test_lookup_by_api_key_goes_through_an_overridden_get_client_by_id(recorder):
    class Counting(ClientStorage):
        seen = []

        def get_client_by_id(self, client_id):
            self.seen.append(client_id)
            return "overridden"

    assert Counting(recorder()).get_client_by_api_key(key_for(UID)) == "overridden"
    assert Counting.seen == [UID]


def test_any_object_is_accepted_as_repository():
    storage = ClientStorage(object())
    with pytest.raises(AttributeError):
        storage.get_client_by_id(UID)
