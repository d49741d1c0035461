import logging
import uuid

import pytest
import sqlalchemy
from sqlalchemy import text

from vorn_core.authentication.database_migration.base_migration import DbMigration

pytestmark = pytest.mark.usefixtures("store_state")

TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]

# (column, type, nullable) in column order
COLUMNS = {
    "clients": [
        ("id", "uuid", "NO"), ("name", "character varying", "YES"), ("secret", "character varying", "YES"),
        ("is_active", "boolean", "YES"), ("created_at", "timestamp without time zone", "YES"),
    ],
    "users": [
        ("id", "uuid", "NO"), ("identifier", "character varying", "YES"), ("secret", "character varying", "YES"),
        ("secret_preview", "character varying", "YES"), ("is_active", "boolean", "YES"), ("client_id", "uuid", "YES"),
    ],
    "tokens": [
        ("id", "uuid", "NO"), ("user_id", "uuid", "YES"), ("client_id", "uuid", "YES"), ("is_revoked", "boolean", "YES"),
    ],
    "third_party_integration_auths": [
        ("id", "uuid", "NO"), ("user_id", "uuid", "YES"), ("client_id", "uuid", "YES"),
        ("connector", "character varying", "NO"), ("user_identifier", "character varying", "NO"),
        ("auth_string", "character varying", "NO"), ("auth_scopes", "ARRAY", "NO"),
    ],
}  # fmt: skip

# index name -> unique
INDEXES = {
    "clients": {"ix_clients_id": False, "ix_clients_name": True, "ix_clients_secret": True},
    "users": {"ix_users_id": False, "ix_users_identifier": True},
    "tokens": {"ix_tokens_id": False},
    "third_party_integration_auths": {"ix_third_party_integration_auths_id": False},
}

# (column, referenced table, referenced column)
FOREIGN_KEYS = {
    "clients": [],
    "users": [("client_id", "clients", "id")],
    "tokens": [("client_id", "clients", "id"), ("user_id", "users", "id")],
    "third_party_integration_auths": [("client_id", "clients", "id"), ("user_id", "users", "id")],
}


def start(url):
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import initialize_authentication_db

    initialize_authentication_db(AuthenticationDbSettings(database_authentication_url=url, auth_secret_key="k"))


def table_names(pg_catalog):
    return {name for (name,) in pg_catalog("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'")}


def test_migration_class():
    import vorn_core.authentication.database_migration.migration_versions as versions
    from vorn_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

    assert versions.__doc__ == "migration versions."
    assert issubclass(V1initTableAuth, DbMigration)
    assert V1initTableAuth.__doc__ == "Init auth database v1."
    assert (V1initTableAuth.version, V1initTableAuth.description) == (1, "Create initial tables for authentication")
    assert "record_version" not in vars(V1initTableAuth)


def test_the_four_tables_as_the_database_holds_them(empty_database, pg_catalog, caplog):
    with caplog.at_level(logging.DEBUG):
        start(empty_database)
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    v1 = messages[messages.index("doing database migration"):][:5]
    assert v1 == ["doing database migration"] + [f"Created {t} table" for t in TABLES]

    for table in TABLES:
        columns = pg_catalog(
            "SELECT column_name, CASE WHEN data_type = 'ARRAY' THEN 'ARRAY' ELSE data_type END, is_nullable,"
            " column_default, character_maximum_length, udt_name FROM information_schema.columns"
            " WHERE table_name = :t ORDER BY ordinal_position",
            t=table,
        )
        assert [c[:3] for c in columns] == COLUMNS[table]
        assert all(default is None and length is None for _, _, _, default, length, _ in columns)
        indexes = pg_catalog("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = :t", t=table)
        named = {name: " UNIQUE " in definition for name, definition in indexes if not name.endswith("_pkey")}
        assert named == INDEXES[table]
        constraints = pg_catalog(
            "SELECT c.contype, a.attname, r.relname, ra.attname, c.confdeltype, c.confupdtype"
            " FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid"
            " JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]"
            " LEFT JOIN pg_class r ON r.oid = c.confrelid"
            " LEFT JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[1]"
            " WHERE t.relname = :t ORDER BY c.contype, a.attname",
            t=table,
        )
        assert [c[:2] for c in constraints if c[0] == "p"] == [("p", "id")]
        foreign = [c for c in constraints if c[0] == "f"]
        assert [c[1:4] for c in foreign] == FOREIGN_KEYS[table]
        assert all(c[4:] == ("a", "a") for c in foreign)  # no ON DELETE / ON UPDATE action
        assert {c[0] for c in constraints} <= {"p", "f"}  # uniqueness lives in indexes only
    [(udt,)] = pg_catalog(
        "SELECT udt_name FROM information_schema.columns WHERE table_name = 'third_party_integration_auths'"
        " AND column_name = 'auth_scopes'"
    )
    assert udt == "_varchar"


def test_what_the_schema_allows_and_refuses(empty_database):
    start(empty_database)
    engine = sqlalchemy.create_engine(empty_database)
    client, other, user = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()
    try:
        with engine.begin() as c:
            c.execute(text("INSERT INTO clients (id, name) VALUES (:a, 'a'), (:b, 'b')"), {"a": client, "b": other})
            c.execute(text("INSERT INTO users (id, identifier, client_id) VALUES (:u, 'ann', :c)"), {"u": user, "c": client})
            c.execute(text("INSERT INTO users (id, identifier) VALUES (:u, 'nobody')"), {"u": uuid.uuid4()})
            row = ("INSERT INTO third_party_integration_auths (id, user_id, client_id, connector, user_identifier,"
                   " auth_string, auth_scopes) VALUES (:id, :u, :c, 'git', 'ann', 's', ARRAY['read'])")  # fmt: skip
            for u, cl in [(user, client), (user, client), (None, None)]:
                c.execute(text(row), {"id": uuid.uuid4(), "u": u, "c": cl})
        refused = [
            # one identifier in the whole table, whatever the client
            ("INSERT INTO users (id, identifier, client_id) VALUES (:x, 'ann', :o)", {"x": uuid.uuid4(), "o": other}),
            ("INSERT INTO clients (id, name) VALUES (:x, 'a')", {"x": uuid.uuid4()}),
            ("INSERT INTO users (id, identifier) VALUES (NULL, 'z')", {}),
            # foreign keys without actions
            ("DELETE FROM clients WHERE id = :c", {"c": client}),
            ("DELETE FROM users WHERE id = :u", {"u": user}),
        ]
        for statement, params in refused:
            with pytest.raises(sqlalchemy.exc.IntegrityError):
                with engine.begin() as c:
                    c.execute(text(statement), params)
    finally:
        engine.dispose()


def test_present_tables_are_left_untouched(empty_database, pg_catalog, caplog):
    pg_catalog("CREATE TABLE clients (id uuid PRIMARY KEY, other text)")
    with caplog.at_level(logging.DEBUG):
        start(empty_database)
    messages = [r.getMessage() for r in caplog.records]
    assert "Table 'clients' already exists" in messages and "Created users table" in messages
    assert pg_catalog("SELECT column_name FROM information_schema.columns WHERE table_name = 'clients' ORDER BY 1") == [
        ("id",), ("other",)
    ]  # fmt: skip
    assert table_names(pg_catalog) == set(TABLES) | {"vorn_auth_database_versions"}
    assert pg_catalog("SELECT version FROM vorn_auth_database_versions") == [(1,)]


def test_a_failure_inside_version_1_leaves_none_of_its_tables(empty_database, pg_catalog):
    # an index name version 1 needs is taken, so creating `tokens` fails after
    # `clients` and `users` were made in the same transaction
    pg_catalog("CREATE TABLE elsewhere (id integer); CREATE INDEX ix_tokens_id ON elsewhere (id)")
    with pytest.raises(sqlalchemy.exc.ProgrammingError, match="ix_tokens_id"):
        start(empty_database)
    assert table_names(pg_catalog) == {"elsewhere", "vorn_auth_database_versions"}
    assert pg_catalog("SELECT version, description FROM vorn_auth_database_versions") == [(0, "Initial version")]

    # the next start-up runs version 1 again
    pg_catalog("DROP TABLE elsewhere")
    start(empty_database)
    assert table_names(pg_catalog) == set(TABLES) | {"vorn_auth_database_versions"}
    assert pg_catalog("SELECT version FROM vorn_auth_database_versions") == [(1,)]
