// The package of the client table class and the client repository; loading
// it loads neither.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client_storage_repository_sqlalchemy,
             "vorn_core.authentication.client.storage.repository.sqlalchemy", "SQLAlchemy Module.") {}
