"""Client services: API-key verification, the client-aware base and client creation,
over small recording storages (call orders) and over PostgreSQL (end to end)."""

import abc
import inspect
import logging
import uuid

import pytest

from vorn_core.authentication.client.helper.helper import ClientHelper
from vorn_core.authentication.client.service.client_aware_service import ClientAwareService
from vorn_core.authentication.client.service.create_client_service import CreateClientService
from vorn_core.authentication.client.service.verify_client_service import VerifyClientService
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.models import Client, ClientBasic, ClientModel
from vorn_core.exception import InvalidClientException

UID = uuid.UUID("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9")
SECRET = "Zq3-sN_7xYk2Lm9pQr4tUv6wXy8zA1bC2dE3fG4hI5j"
STORED = ClientModel(id=UID, name="acme", secret=SECRET, is_active=True)
KEY = ClientHelper().build_api_key(STORED)


def key(client_id=UID, name="acme", secret=SECRET, prefix="sk-client-", extra=""):
    helper = ClientHelper()
    return prefix + helper.build_api_key(ClientBasic(id=client_id, name=name, secret=secret))[10:] + extra


def reads(storage):
    return [(name, args) for name, args, _ in storage.calls]


def test_modules_and_classes(own_names):
    import vorn_core.authentication.client.service as package

    assert package.__doc__ and own_names(package) == []
    assert VerifyClientService.__bases__ == (object,) and CreateClientService.__bases__ == (object,)
    assert ClientAwareService.__bases__ == (abc.ABC,) and not ClientAwareService.__abstractmethods__
    for cls, members in [
        (VerifyClientService, ["verify_api_key", "is_api_key_valid"]),
        (ClientAwareService, ["get_client"]),
        (CreateClientService, ["create_client"]),
    ]:
        assert [n for n in vars(cls) if not n.startswith("_")] == members
        assert list(inspect.signature(cls).parameters) == ["client_storage"]
        assert inspect.signature(cls).parameters["client_storage"].annotation is ClientStorage
    assert inspect.signature(ClientAwareService.get_client).return_annotation is ClientModel
    assert inspect.signature(CreateClientService.create_client).return_annotation is Client


def test_constructors_set_their_fields_in_order(recorder):
    storage = recorder()
    verify = VerifyClientService(storage)
    assert list(vars(verify)) == ["client_storage", "client_helper"]
    assert verify.client_storage is storage and isinstance(verify.client_helper, ClientHelper)
    aware = ClientAwareService(client_storage=storage)
    assert list(vars(aware)) == ["client_storage", "verify_client_service", "client_helper"]
    assert aware.verify_client_service.client_storage is storage
    assert list(vars(CreateClientService(storage))) == ["client_storage", "client_helper"]


@pytest.mark.parametrize(
    "api_key, stored, valid",
    [
        (KEY, STORED, True),
        (key(name="another name"), STORED, True),  # the name segment is never compared
        (key(prefix="xx-xxxxxx-"), STORED, True),  # the prefix is skipped unread
        (key(extra=".more.segments"), STORED, True),
        (key(secret=SECRET[:-1] + "k"), STORED, False),
        (key(secret=SECRET + "x"), STORED, False),
        (key(secret=""), STORED, False),
        (KEY, None, False),
        (KEY, STORED.model_copy(update={"is_active": False}), False),
        (key(secret="sécret-ü"), STORED.model_copy(update={"secret": "sécret-ü"}), True),
        (key(secret="sécret-u"), STORED.model_copy(update={"secret": "sécret-ü"}), False),
    ],
)
def test_a_key_is_valid_for_an_active_client_with_its_secret(recorder, api_key, stored, valid):
    storage = recorder(get_client_by_id=stored)
    service = VerifyClientService(storage)
    assert service.is_api_key_valid(api_key) is valid
    assert reads(storage) == [("get_client_by_id", (UID,))]
    if valid:
        assert service.verify_api_key(api_key) is None
    else:
        with pytest.raises(InvalidClientException) as raised:
            service.verify_api_key(api_key)
        assert (str(raised.value), raised.value.status_code) == ("Invalid API Key.", 404)


def test_secrets_compare_like_equality_in_every_case():
    # Texts with lone surrogates, subclasses and non-texts: the same answers as ==.
    class Text(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    cases = [("a\ud800", "a\ud800", True), ("a\ud800", "a\ud801", False), ("abc", Text("xyz"), True)]
    for given, expected, equal in cases:
        stored = type("Stored", (), {"is_active": True, "secret": expected})()
        parsed = ClientBasic(id=UID, name="n", secret="placeholder")
        service = VerifyClientService(None)
        service.client_helper = type("Codec", (), {"to_client": lambda self, k: parsed.model_copy(update={"secret": given})})()
        service.client_storage = type("Store", (), {"get_client_by_id": lambda self, i: stored})()
        assert service.is_api_key_valid("any") is equal


@pytest.mark.parametrize(
    "api_key, message",
    [("", "Invalid API Key."), ("sk-client-no-dots-at-all", "Invalid API Key."), ("sk-client-a.b", "Invalid API Key.")],
)
def test_unreadable_keys_raise_before_any_read(recorder, api_key, message):
    storage = recorder(get_client_by_id=STORED)
    for call in (VerifyClientService(storage).is_api_key_valid, VerifyClientService(storage).verify_api_key,
                 ClientAwareService(storage).get_client):  # fmt: skip
        with pytest.raises(InvalidClientException, match=f"^{message}$"):
            call(api_key)
    assert storage.calls == []


def test_an_id_that_is_not_a_uuid_raises_with_the_parser_text(recorder):
    storage = recorder(get_client_by_id=STORED)
    bad = ClientHelper().build_api_key(type("R", (), {"id": "not-a-uuid", "name": "n", "secret": "s"})())
    with pytest.raises(InvalidClientException, match="^badly formed hexadecimal UUID string$"):
        VerifyClientService(storage).is_api_key_valid(bad)
    assert storage.calls == []


def test_verify_asks_the_instance_so_subclasses_decide(recorder):
    class Always(VerifyClientService):
        def is_api_key_valid(self, client_api_key):
            return client_api_key == "magic"

    assert Always(recorder()).verify_api_key("magic") is None
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        Always(recorder()).verify_api_key("other")


def test_get_client_reads_twice_and_answers_the_stored_record(recorder):
    stored = STORED.model_copy(update={"name": "stored name"})
    storage = recorder(get_client_by_id=stored)
    assert ClientAwareService(storage).get_client(key(name="key name")) is stored
    assert reads(storage) == [("get_client_by_id", (UID,))] * 2


def test_get_client_refusals(recorder):
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        ClientAwareService(recorder(get_client_by_id=None)).get_client(KEY)
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        ClientAwareService(recorder(get_client_by_id=STORED)).get_client(key(secret="wrong"))

    class GoneAtTheSecondRead:
        def __init__(self):
            self.answers = [STORED, None]

        def get_client_by_id(self, client_id):
            return self.answers.pop(0)

    with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
        ClientAwareService(GoneAtTheSecondRead()).get_client(KEY)


def test_create_client_stores_a_new_client_and_keys_the_stored_record(recorder):
    stored = ClientModel(id=UID, name="stored-name", secret="stored-secret", is_active=True, created_at=None)
    storage = recorder(create_client=stored)
    created = CreateClientService(storage).create_client("acme")
    [(name, (given,), kwargs)] = storage.calls
    assert name == "create_client" and kwargs == {}
    assert type(given) is ClientBasic and given.name == "acme" and given.id.version == 4
    assert len(given.secret) == 43 and set(given.secret) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    assert created == Client(id=UID, name="stored-name", api_key=ClientHelper().build_api_key(stored),
                             is_active=True, created_at=None)  # fmt: skip


def test_create_client_draws_a_new_id_and_secret_each_time(recorder):
    storage = recorder(create_client=STORED)
    service = CreateClientService(storage)
    service.create_client("a")
    service.create_client("a")
    first, second = (call[1][0] for call in storage.calls)
    assert first.id != second.id and first.secret != second.secret


def test_create_client_lets_storage_errors_through(recorder):
    error = RuntimeError("duplicate")
    with pytest.raises(RuntimeError) as raised:
        CreateClientService(recorder(create_client=error)).create_client("acme")
    assert raised.value is error


# ---------------------------------------------------------------- PostgreSQL


@pytest.fixture
def client_storage(store_url):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    return ClientStorage(SqlAlchemyClientRepository(store_url))


def test_a_created_client_is_valid_at_once(client_storage, pg_catalog):
    created = CreateClientService(client_storage).create_client("acme-e2e")
    assert created.is_active and created.created_at is not None and created.api_key.startswith("sk-client-")
    [(stored_secret,)] = pg_catalog("SELECT secret FROM clients WHERE id = :id", id=created.id)
    assert created.api_key.endswith("." + stored_secret)
    assert VerifyClientService(client_storage).is_api_key_valid(created.api_key) is True
    client = ClientAwareService(client_storage).get_client(created.api_key)
    assert (client.id, client.name, client.secret, client.is_active) == (created.id, "acme-e2e", stored_secret, True)

    pg_catalog("UPDATE clients SET is_active = false WHERE id = :id", id=created.id)
    assert VerifyClientService(client_storage).is_api_key_valid(created.api_key) is False
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        ClientAwareService(client_storage).get_client(created.api_key)


def test_a_name_already_stored_fails_at_the_write(client_storage, pg_catalog):
    from sqlalchemy.exc import IntegrityError

    CreateClientService(client_storage).create_client("twice")
    with pytest.raises(IntegrityError):
        CreateClientService(client_storage).create_client("twice")
    assert pg_catalog("SELECT count(*) FROM clients") == [(1,)]


def test_an_unreachable_store_refuses_and_logs_without_the_key(store_state, unreachable_url, caplog):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    storage = ClientStorage(SqlAlchemyClientRepository(unreachable_url))
    with caplog.at_level(logging.ERROR):
        assert VerifyClientService(storage).is_api_key_valid(KEY) is False
        with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
            ClientAwareService(storage).get_client(KEY)
    messages = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(messages) == 2 and all(m.startswith("An error occurred: ") for m in messages)
    assert not any(SECRET in m or KEY in m for m in messages)
