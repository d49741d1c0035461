// User records, the repository interface and the storage facade.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user_storage, "vorn_core.authentication.user.storage", nullptr) {}
