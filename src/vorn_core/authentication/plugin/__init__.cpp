// Third-party integration credentials (not the plug-in framework of vorn_core.plugin).
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_authentication_plugin, "vorn_core.authentication.plugin", "Plugin Authentication Modules.") {}
