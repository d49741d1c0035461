// The user repository interface and its SQLAlchemy implementation.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user_storage_repository, "vorn_core.authentication.user.storage.repository", nullptr) {}
