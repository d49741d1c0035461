// The client API key codec lives in the helper module.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_client_helper, "vorn_core.authentication.client.helper", "Client helpers.") {}
