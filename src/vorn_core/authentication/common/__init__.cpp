// Helpers shared by the store's key codecs.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_common, "vorn_core.authentication.common", "Common Utilities.") {}
