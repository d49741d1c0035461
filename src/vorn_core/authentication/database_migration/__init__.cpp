// Package of the migration runner; the initialiser imports none of its modules.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_database_migration, "vorn_core.authentication.database_migration",
             "database migration.") {}
