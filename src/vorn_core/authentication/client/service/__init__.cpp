// Services over the clients of the store; each is imported from its own module.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client_service, "vorn_core.authentication.client.service",
             "Client related services.") {}
