// Clients of the authentication store: key codec, records, storage and services.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client, "vorn_core.authentication.client", "Authentication Client.") {}
