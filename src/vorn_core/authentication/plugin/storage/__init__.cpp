// Integration records and the store interface.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_plugin_storage, "vorn_core.authentication.plugin.storage", "Third party integration storage definitions.") {}
