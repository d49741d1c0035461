from vorn_core import _native_body

_native_body(__name__, "vorn_core.authentication.database_migration.migration_versions.V1_init_table_auth")
