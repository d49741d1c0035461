// Password hashing: the interface and its argon2id implementation.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_security, "vorn_core.authentication.security", "Security Module for Auth.") {
    vorn::import_into(m, "vorn_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    vorn::import_into(m, "vorn_core.authentication.security.hash", {"PasswordHashService"});
    vorn::set_all(m, {"PasswordHashService", "Argon2PasswordHashService"});
}
