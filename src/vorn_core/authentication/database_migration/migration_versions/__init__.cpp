// The migration directory: one delegate file per schema version, which the
// runner imports by bare file stem; the initialiser imports none of them.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_database_migration_migration_versions,
             "vorn_core.authentication.database_migration.migration_versions", "migration versions.") {}
