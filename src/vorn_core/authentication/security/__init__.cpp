// Password hashing: the interface and its argon2id implementation.
#include "toolkit/toolkit.h"

using namespace vorn;

// Importing the package loads both modules and binds both classes, and __all__ names the two
// services as its public names.
VORN_PACKAGE(vorn_core_authentication_security, "vorn_core.authentication.security", "Security Module for Auth.") {
    import_into(m, "vorn_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    import_into(m, "vorn_core.authentication.security.hash", {"PasswordHashService"});
    set_all(m, {"PasswordHashService", "Argon2PasswordHashService"});
}
