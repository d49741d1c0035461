// The package of the token table class and the token repository; loading it
// loads neither.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_token_storage_repository_sqlalchemy,
             "vorn_core.authentication.token.storage.repository.sqlalchemy", "Storage SQLAlchemy Module.") {}
