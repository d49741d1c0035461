// The package of the integration table class and the integration repository;
// loading it loads neither.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_plugin_storage_sqlalchemy,
             "vorn_core.authentication.plugin.storage.sqlalchemy", "SQLAlchemy plugin storage module.") {}
