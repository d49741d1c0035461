// Package of the services offered to plug-ins.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_services, "vorn_core.services", "Services module for VORN Core.") {
    m.attr("ConfigService") = vorn::import_from("vorn_core.services.config", "ConfigService");
    vorn::set_all(m, {"ConfigService"});
}
