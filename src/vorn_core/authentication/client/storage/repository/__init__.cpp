// The client repository interface and its SQLAlchemy implementation.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client_storage_repository, "vorn_core.authentication.client.storage.repository", "Token repository.") {}
