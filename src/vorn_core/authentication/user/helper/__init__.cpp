// The user secret key codec lives in the helper module.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_user_helper, "vorn_core.authentication.user.helper", nullptr) {}
