import inspect
import logging
import sys
import textwrap
import uuid
from datetime import datetime

import pytest
import sqlalchemy
from sqlalchemy import text

import vorn_core.authentication.database_migration.migration as runner
from vorn_core.authentication.database import _create_versioning_table
from vorn_core.authentication.database_migration.base_migration import DbMigration
from vorn_core.authentication.database_migration.migration import run_migrations

MIGRATION_SOURCE = """
from sqlalchemy import text
from vorn_core.authentication.database_migration.base_migration import DbMigration
{imports}

class {name}(DbMigration):
    version = {version!r}
    description = {description!r}

    def migrate(self, engine):
        import sys
        LOG.append(({version!r}, sys.path[0]))
        {body}

{extra}
"""


@pytest.fixture
def engine(empty_database):
    """An engine on an empty database holding only the version table at 0."""
    engine = sqlalchemy.create_engine(empty_database)
    _create_versioning_table(engine)
    yield engine
    engine.dispose()


def version_row(engine):
    with engine.connect() as connection:
        return tuple(connection.execute(text("SELECT version, description FROM vorn_auth_database_versions")).one())


@pytest.fixture
def migrations(tmp_path, monkeypatch):
    """A migration directory of the test's own: the runner looks beside its
    module's file, so the test moves that file into a temporary directory.
    `add(stem, version, ...)` writes one module; every migration appends
    (version, sys.path[0]) to `LOG` when it runs."""
    directory = tmp_path / "migration_versions"
    directory.mkdir()
    (directory / "__init__.py").write_text('"""migration versions."""\n')
    monkeypatch.setattr(runner, "__file__", str(tmp_path / "migration.py"))
    tag = uuid.uuid4().hex[:8]
    written = []
    log = []
    sys.modules["migration_test_log"] = type(sys)("migration_test_log")
    sys.modules["migration_test_log"].LOG = log

    class Directory:
        path = directory
        LOG = log

        @staticmethod
        def add(prefix, version, description="", body="pass", imports="", name=None, extra=""):
            stem = f"{prefix}_{tag}"
            source = MIGRATION_SOURCE.format(
                name=name or f"Migration{prefix}", version=version, description=description, body=body, extra=extra,
                imports="from migration_test_log import LOG\n" + imports,
            )  # fmt: skip
            (directory / f"{stem}.py").write_text(textwrap.dedent(source))
            written.append(stem)
            return stem

    yield Directory
    for stem in written:
        sys.modules.pop(stem, None)
    sys.modules.pop("migration_test_log", None)


def debug_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and r.name == "root"]


def test_shapes():
    import vorn_core.authentication.database_migration as package

    assert package.__doc__ == "database migration."
    assert DbMigration.__doc__ == "Base class for database migrations."
    assert inspect.isabstract(DbMigration) and DbMigration.description == ""
    assert [n for n in vars(DbMigration) if n in ("migrate", "record_version")] == ["migrate", "record_version"]
    assert DbMigration.migrate.__doc__ == "Apply the migration."
    params = inspect.signature(run_migrations).parameters
    assert list(params) == ["engine", "current_version"] and params["current_version"].default == 0
    assert params["current_version"].annotation is int

    class Incomplete(DbMigration):
        version = 1

    with pytest.raises(TypeError):
        Incomplete()


def test_the_version_table_starts_with_one_row_stamped_at_its_creation(empty_database):
    engine = sqlalchemy.create_engine(empty_database)
    before = datetime.now()
    _create_versioning_table(engine)
    after = datetime.now()
    with engine.connect() as connection:
        rows = connection.execute(
            text("SELECT id, version, description, applied_at FROM vorn_auth_database_versions")
        ).all()
    engine.dispose()
    assert [tuple(row[:3]) for row in rows] == [(1, 0, "Initial version")]
    assert before <= rows[0].applied_at <= after


def test_directory_with_only_the_initialiser_does_nothing(engine, migrations, caplog):
    path = list(sys.path)
    with caplog.at_level(logging.DEBUG):
        assert run_migrations(engine, 0) is None
    assert debug_messages(caplog) == []
    assert version_row(engine) == (0, "Initial version")
    assert sys.path == path


def test_migrations_run_in_version_order_and_the_row_ends_at_the_highest(engine, migrations, caplog):
    v10 = migrations.add("V10", 10, "ten")
    v2 = migrations.add("V2", 2, "two")
    path = list(sys.path)
    with caplog.at_level(logging.DEBUG):
        run_migrations(engine, 0)
    assert migrations.LOG == [(2, str(migrations.path)), (10, str(migrations.path))]
    assert debug_messages(caplog) == [
        f"Running migration: {v2}.py", "Migration 2 applied.", "Recorded migration v2 in database_versions table.",
        f"Running migration: {v10}.py", "Migration 10 applied.", "Recorded migration v10 in database_versions table.",
    ]  # fmt: skip
    assert version_row(engine) == (10, "ten")
    assert sys.path == path

    # a later start-up at 10 finds both again, without importing them again, and skips them
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        run_migrations(engine, 10)
    assert debug_messages(caplog) == [
        "Skipping migration 2 (current version: 10)", "Skipping migration 10 (current version: 10)"
    ]  # fmt: skip
    assert len(migrations.LOG) == 2


def test_pending_migrations_only_and_the_default_description(engine, migrations, caplog):
    migrations.add("V1", 1)
    migrations.add("V2", "2")
    migrations.add("V3", 3)
    with caplog.at_level(logging.DEBUG):
        run_migrations(engine, 2)
    assert [v for v, _ in migrations.LOG] == [3]
    assert debug_messages(caplog)[:2] == [
        "Skipping migration 1 (current version: 2)", "Skipping migration 2 (current version: 2)"
    ]  # fmt: skip
    assert version_row(engine) == (3, "Migration for 3")


def test_each_class_runs_once_and_only_from_the_module_that_defines_it(engine, migrations):
    two = migrations.add("V2", 2, "two")
    migrations.add("V5", 5, "five", imports=f"from {two} import MigrationV2\nfrom {two} import MigrationV2 as Again\n")
    migrations.add("V7", 7, "seven", name="Seven", extra="Alias = Seven")
    (migrations.path / "V7_alias.py").write_text("")  # an empty module holds no migration
    run_migrations(engine, 0)
    assert [v for v, _ in migrations.LOG] == [2, 5, 7]
    assert version_row(engine) == (7, "seven")
    sys.modules.pop("V7_alias", None)


def test_a_failing_migration_stops_the_run_and_the_search_path_is_restored(engine, migrations):
    migrations.add("V2", 2, "two")
    migrations.add("V3", 3, body="raise LookupError('broken migration')")
    migrations.add("V4", 4)
    path = list(sys.path)
    with pytest.raises(LookupError, match="broken migration"):
        run_migrations(engine, 0)
    assert sys.path == path
    assert [v for v, _ in migrations.LOG] == [2, 3]
    assert version_row(engine) == (2, "two")


@pytest.mark.parametrize(
    "declaration, error",
    [("version = 'x'", ValueError), ("version = None", TypeError), ("pass", AttributeError)],
)
def test_unusable_versions_are_the_host_errors(engine, migrations, declaration, error):
    migrations.add("V2", 2)
    stem = migrations.add("V9", 9)
    source = (migrations.path / f"{stem}.py").read_text().replace("version = 9", declaration)
    (migrations.path / f"{stem}.py").write_text(source)
    path = list(sys.path)
    with pytest.raises(error):
        run_migrations(engine, 0)
    assert sys.path == path
    assert migrations.LOG == []  # found before anything ran
    assert version_row(engine) == (0, "Initial version")


def test_a_migration_module_that_fails_to_import(engine, migrations):
    stem = migrations.add("V2", 2)
    (migrations.path / f"{stem}.py").write_text("import no_such_module_anywhere\n")
    path = list(sys.path)
    with pytest.raises(ModuleNotFoundError):
        run_migrations(engine, 0)
    assert sys.path == path


def test_record_version_overwrites_version_and_description(engine, caplog):
    class Manual(DbMigration):
        version = 4
        description = ""

        def migrate(self, engine):
            pass

    with caplog.at_level(logging.DEBUG):
        assert Manual().record_version(engine) is None
    assert version_row(engine) == (4, "Migration for 4")
    assert debug_messages(caplog) == ["Recorded migration v4 in database_versions table."]
