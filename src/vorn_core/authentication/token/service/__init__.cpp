// The token services: issuing, verifying and revoking access tokens. Each is
// imported from its own module; the package exports nothing.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_token_service, "vorn_core.authentication.token.service",
             "Token related services.") {}
