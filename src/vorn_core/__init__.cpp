// Package root: publishes the classes a host builds its service with.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core, "vorn_core", "VORN Core Library Module.") {
    vorn::set_all(m, {});
}
