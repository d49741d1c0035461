// Token records, the repository interface and the storage facade.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_token_storage, "vorn_core.authentication.token.storage", "Token Storage.") {}
