import uuid

import pytest
from sqlalchemy import exc

from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuth
from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
from vorn_core.authentication.plugin.storage.storage import ThirdPartyIntegrationStorage


@pytest.fixture
def owner(store_url, make_client, make_user):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    client = make_client(SqlAlchemyClientRepository(store_url))
    users = SqlAlchemyUserRepository(store_url)
    return client.id, make_user(users, client.id).id, make_user(users, client.id).id


@pytest.fixture
def repository(store_url):
    return SqlAlchemyThirdPartyIntegrationRepository(store_url)


def integration(client_id, user_id, connector="drive", **fields):
    values = dict(client_id=client_id, user_id=user_id, connector=connector, user_identifier="ada@example.org",
                  auth_string="oauth-refresh-token", auth_scopes=["read", "write"])
    values.update(fields)
    return ThirdPartyIntegrationAuth(**values)


def test_shape():
    assert issubclass(SqlAlchemyThirdPartyIntegrationRepository, ThirdPartyIntegrationStorage)
    assert SqlAlchemyThirdPartyIntegrationRepository.__doc__ == "SQLAlchemy third-party integration repository."


def test_created_integration_round_trips_with_a_new_id(repository, owner):
    client_id, user_id, _ = owner
    given = integration(client_id, user_id, id=uuid.uuid4(), auth_scopes=[])
    created = repository.create_integration(given)
    assert type(created) is ThirdPartyIntegrationAuth
    assert created.id != given.id and created.id.version == 4
    assert created.model_dump(exclude={"id"}) == given.model_dump(exclude={"id"})
    assert created.auth_scopes == []
    assert repository.get_integration(client_id, user_id, "drive") == created
    assert repository.has_integration(client_id, user_id, "drive") is True


def test_lookups_match_client_user_and_connector(repository, owner):
    client_id, user_id, other_user = owner
    repository.create_integration(integration(client_id, user_id, "drive"))
    repository.create_integration(integration(client_id, user_id, "mail"))
    for args in [(client_id, other_user, "drive"), (uuid.uuid4(), user_id, "drive"), (client_id, user_id, "Drive")]:
        assert repository.has_integration(*args) is False
        assert repository.get_integration(*args) is None
    assert sorted(i.connector for i in repository.get_integrations(client_id, user_id)) == ["drive", "mail"]
    assert repository.get_integrations(client_id, other_user) == []


def test_duplicates_are_stored_and_deleted_together(repository, owner):
    client_id, user_id, other_user = owner
    first = repository.create_integration(integration(client_id, user_id))
    second = repository.create_integration(integration(client_id, user_id))
    kept = repository.create_integration(integration(client_id, other_user))
    assert first.id != second.id
    assert repository.get_integration(client_id, user_id, "drive").id in {first.id, second.id}
    assert {i.id for i in repository.get_integrations(client_id, user_id)} == {first.id, second.id}

    assert repository.delete_integration(client_id, user_id, "drive") is None
    assert repository.get_integrations(client_id, user_id) == []
    assert repository.get_integrations(client_id, other_user) == [kept]
    assert repository.delete_integration(client_id, user_id, "drive") is None


def test_refused_integration_leaves_nothing_and_session_usable(repository, owner):
    client_id, user_id, _ = owner
    with pytest.raises(exc.IntegrityError) as raised:
        repository.create_integration(integration(uuid.uuid4(), user_id))
    assert "oauth-refresh-token" not in str(raised.value)
    assert repository.get_integrations(client_id, user_id) == []
    assert repository.create_integration(integration(client_id, user_id)).connector == "drive"


def test_list_can_be_read_as_the_credential_free_view(repository, owner):
    from vorn_core.authentication.plugin.storage.models import ThirdPartyIntegrationAuthBasic

    client_id, user_id, _ = owner
    repository.create_integration(integration(client_id, user_id))
    [stored] = repository.get_integrations(client_id, user_id)
    basic = ThirdPartyIntegrationAuthBasic.model_validate(stored)
    assert basic is stored
