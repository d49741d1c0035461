import datetime
import uuid

import pytest
from sqlalchemy import ARRAY, UUID, Boolean, DateTime, String

from vorn_core.authentication.client.storage.repository.sqlalchemy.models import DBClient
from vorn_core.authentication.database import DatabaseAdapter
from vorn_core.authentication.plugin.storage.sqlalchemy.models import DBThirdPartyIntegrationAuth
from vorn_core.authentication.token.storage.repository.sqlalchemy.models import DBToken
from vorn_core.authentication.user.storage.repository.sqlalchemy.models import DBUser

MAPPING_CHAIN = [
    "vorn_core.authentication.client.storage.repository.sqlalchemy.repository",
    "vorn_core.authentication.client.storage.repository.sqlalchemy.models",
    "vorn_core.authentication.database",
    "vorn_core.authentication.plugin",
    "vorn_core.authentication.plugin.storage",
    "vorn_core.authentication.plugin.storage.sqlalchemy",
    "vorn_core.authentication.plugin.storage.sqlalchemy.models",
    "vorn_core.authentication.user",
    "vorn_core.authentication.user.storage",
    "vorn_core.authentication.user.storage.repository",
    "vorn_core.authentication.user.storage.repository.sqlalchemy",
    "vorn_core.authentication.user.storage.repository.sqlalchemy.models",
    "vorn_core.authentication.token",
    "vorn_core.authentication.token.storage",
    "vorn_core.authentication.token.storage.repository",
    "vorn_core.authentication.token.storage.repository.sqlalchemy",
    "vorn_core.authentication.token.storage.repository.sqlalchemy.models",
]


def test_client_mapping_loads_the_other_three_first(load_order):
    result = load_order(
        """
        import vorn_core.authentication.client.storage.repository.sqlalchemy.repository
        from sqlalchemy.orm import configure_mappers
        from vorn_core.authentication.database import DatabaseAdapter
        configure_mappers()
        report["tables"] = list(DatabaseAdapter.base.metadata.tables)
        report["classes"] = sorted(k for k in DatabaseAdapter.base.registry._class_registry if not k.startswith("_"))
        """
    )
    chain = [m for m in MAPPING_CHAIN if m in result.started]
    assert [m for m in result.started if m in MAPPING_CHAIN] == chain
    assert set(MAPPING_CHAIN) <= set(result.loaded)
    for record_module in ("vorn_core.authentication.plugin.storage.models",
                          "vorn_core.authentication.token.storage.models",
                          "vorn_core.authentication.user.storage.models",
                          "vorn_core.authentication.plugin.storage.sqlalchemy.repository",
                          "vorn_core.authentication.token.storage.repository.sqlalchemy.repository",
                          "vorn_core.authentication.user.storage.repository.sqlalchemy.repository"):
        assert record_module not in result.loaded
    assert result.report == {
        "tables": ["third_party_integration_auths", "tokens", "users", "clients"],
        "classes": ["DBClient", "DBThirdPartyIntegrationAuth", "DBToken", "DBUser"],
    }


def test_package_initialisers_hold_only_a_docstring(own_names):
    import importlib

    docs = {
        "vorn_core.authentication.client.storage.repository.sqlalchemy": "SQLAlchemy Module.",
        "vorn_core.authentication.plugin.storage.sqlalchemy": "SQLAlchemy plugin storage module.",
        "vorn_core.authentication.token.storage.repository.sqlalchemy": "Storage SQLAlchemy Module.",
    }
    for name, doc in docs.items():
        package = importlib.import_module(name)
        assert package.__doc__ == doc
        assert own_names(package) == []


def columns(mapped):
    return [(c.name, type(c.type), c.primary_key, c.nullable) for c in mapped.__table__.columns]


def test_columns_in_declaration_order():
    assert DBClient.__tablename__ == "clients"
    assert columns(DBClient) == [
        ("id", UUID, True, False), ("name", String, False, True), ("secret", String, False, True),
        ("is_active", Boolean, False, True), ("created_at", DateTime, False, True)]
    assert columns(DBToken) == [
        ("id", UUID, True, False), ("user_id", UUID, False, True), ("client_id", UUID, False, True),
        ("is_revoked", Boolean, False, True)]
    assert columns(DBUser) == [
        ("id", UUID, True, False), ("identifier", String, False, True), ("secret", String, False, True),
        ("secret_preview", String, False, True), ("is_active", Boolean, False, True),
        ("client_id", UUID, False, True)]
    assert columns(DBThirdPartyIntegrationAuth) == [
        ("id", UUID, True, False), ("client_id", UUID, False, False), ("user_id", UUID, False, False),
        ("connector", String, False, False), ("user_identifier", String, False, False),
        ("auth_string", String, False, False), ("auth_scopes", ARRAY, False, False)]
    assert DBThirdPartyIntegrationAuth.__table__.c.auth_scopes.type.item_type.__class__ is String
    assert DBClient.__table__.c.created_at.type.timezone is False
    for mapped in (DBClient, DBToken, DBUser, DBThirdPartyIntegrationAuth):
        assert mapped.__table__.c.id.type.as_uuid is True
        assert mapped.__table__.c.id.index is True


def test_indexes_keys_and_constraints():
    c = DBClient.__table__.c
    assert (c.name.unique, c.name.index, c.secret.unique, c.secret.index) == (True, True, True, True)
    assert DBUser.__table__.c.identifier.index is True and not DBUser.__table__.c.identifier.unique
    fks = {(t.name, c.name): next(iter(c.foreign_keys)).target_fullname
           for t in (DBToken.__table__, DBUser.__table__, DBThirdPartyIntegrationAuth.__table__)
           for c in t.columns if c.foreign_keys}
    assert fks == {
        ("tokens", "user_id"): "users.id", ("tokens", "client_id"): "clients.id",
        ("users", "client_id"): "clients.id",
        ("third_party_integration_auths", "client_id"): "clients.id",
        ("third_party_integration_auths", "user_id"): "users.id"}

    def uniques(mapped):
        from sqlalchemy import UniqueConstraint

        return [(u.name, [col.name for col in u.columns]) for u in mapped.__table__.constraints
                if isinstance(u, UniqueConstraint)]

    assert uniques(DBUser) == [("uix_identifier_client", ["identifier", "client_id"])]
    assert uniques(DBThirdPartyIntegrationAuth) == [("uix_client_user_connector", ["client_id", "user_id", "connector"])]
    assert uniques(DBClient) == [] and uniques(DBToken) == []


def test_relationships():
    from sqlalchemy import inspect as sa_inspect

    expected = {
        (DBClient, "users"): (DBUser, "client", "dynamic"),
        (DBClient, "integrations"): (DBThirdPartyIntegrationAuth, "client", "dynamic"),
        (DBUser, "client"): (DBClient, "users", "select"),
        (DBUser, "tokens"): (DBToken, "user", "select"),
        (DBToken, "user"): (DBUser, "tokens", "select"),
        (DBThirdPartyIntegrationAuth, "client"): (DBClient, "integrations", "select"),
    }
    for (owner, name), (target, partner, lazy) in expected.items():
        rel = sa_inspect(owner).relationships[name]
        assert (rel.mapper.class_, rel.back_populates, rel.lazy) == (target, partner, lazy)
    assert [list(sa_inspect(m).relationships.keys()) for m in (DBClient, DBUser, DBToken, DBThirdPartyIntegrationAuth)] == [
        ["users", "integrations"], ["client", "tokens"], ["user"], ["client"]]


def test_docstrings_and_homes():
    assert DBClient.__doc__ == "Client SQLAlchemy model."
    assert DBToken.__doc__ == "Token SQLAlchemy model."
    assert DBUser.__doc__ == "User SQLAlchemy model."
    assert DBThirdPartyIntegrationAuth.__doc__ == "Third-party integration SQLAlchemy model."
    for mapped in (DBClient, DBToken, DBUser, DBThirdPartyIntegrationAuth):
        assert isinstance(mapped, type) and issubclass(mapped, DatabaseAdapter.base)
        assert mapped.__module__.endswith(".models") and mapped.__qualname__ == mapped.__name__


@pytest.fixture
def session(store_url):
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    with SqlAlchemyClientRepository(store_url).db() as session:
        yield session


def test_defaults_apply_per_insert(session):
    before = datetime.datetime.now()
    first = DBClient(name="a", secret="1")
    fixed = DBClient(name="b", secret="2", created_at=datetime.datetime(2020, 5, 17, 8, 30), is_active=False)
    session.add_all([first, fixed])
    session.commit()
    second = DBClient(name="c", secret="3")
    session.add(second)
    session.commit()

    assert isinstance(first.id, uuid.UUID) and first.id != second.id
    assert (first.is_active, fixed.is_active) == (True, False)
    assert fixed.created_at == datetime.datetime(2020, 5, 17, 8, 30)
    assert before <= first.created_at < second.created_at <= datetime.datetime.now()

    user = DBUser(identifier="u", secret="h", secret_preview="p", client_id=first.id)
    session.add(user)
    session.commit()
    token = DBToken(user_id=user.id, client_id=first.id)
    rows = [DBThirdPartyIntegrationAuth(client_id=first.id, user_id=user.id, connector="c", user_identifier="i",
                                        auth_string="a", auth_scopes=["x"]) for _ in range(2)]
    session.add_all([token, *rows])
    session.commit()
    assert token.is_revoked is False and user.is_active is True
    assert rows[0].id != rows[1].id

    # Dynamic relationships answer queries over the related rows.
    assert list(first.users) == [user]
    assert {row.id for row in first.integrations} == {row.id for row in rows}
    assert first.integrations.filter_by(connector="c").count() == 2
    assert user.client is first and user.tokens == [token] and token.user is user
    assert rows[0].client is first


def test_the_schema_on_disk_is_what_the_database_enforces(session):
    from sqlalchemy import exc

    client = DBClient(name="a", secret="1")
    other = DBClient(name="b", secret="2")
    session.add_all([client, other])
    session.commit()
    user = DBUser(identifier="same", client_id=client.id)
    session.add(user)
    session.commit()

    session.add(DBUser(identifier="same", client_id=other.id))
    with pytest.raises(exc.IntegrityError):
        session.commit()
    session.rollback()

    for _ in range(2):
        session.add(DBThirdPartyIntegrationAuth(client_id=client.id, user_id=user.id, connector="c",
                                                user_identifier="i", auth_string="a", auth_scopes=[]))
    session.commit()
    session.add(DBThirdPartyIntegrationAuth(client_id=None, user_id=None, connector="c", user_identifier="i",
                                            auth_string="a", auth_scopes=[]))
    session.commit()
    assert session.query(DBThirdPartyIntegrationAuth).count() == 3

    session.add(DBClient(name="a", secret="3"))
    with pytest.raises(exc.IntegrityError):
        session.commit()
