// Client records, the repository interface and the storage facade.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client_storage, "vorn_core.authentication.client.storage", "Client Storage.") {}
