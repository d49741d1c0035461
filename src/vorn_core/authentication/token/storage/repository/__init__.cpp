// The token repository interface and its SQLAlchemy implementation.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_token_storage_repository, "vorn_core.authentication.token.storage.repository", "Token repository.") {}
