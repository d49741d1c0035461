// Package of the services offered to plug-ins.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_PACKAGE(vorn_core_services, "vorn_core.services", "Services module for VORN Core.") {
    m.attr("ConfigService") = import_from("vorn_core.services.config", "ConfigService");
    set_all(m, {"ConfigService"});
}
