// Package of the plug-in framework; the initialiser imports none of its modules.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_plugin, "vorn_core.plugin", "Plugin Modules.") {}
