// The package of the user table class and the user repository; loading it
// loads neither.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user_storage_repository_sqlalchemy,
             "vorn_core.authentication.user.storage.repository.sqlalchemy", nullptr) {}
