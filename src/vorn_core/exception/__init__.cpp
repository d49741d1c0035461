// Package of the exception family.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_PACKAGE(vorn_core_exception, "vorn_core.exception", "Exception modules.") {
    const char *module = "vorn_core.exception.base";
    // Only these three are re-exported; the other exceptions, such as UserAlreadyExistsException,
    // are imported from vorn_core.exception.base.
    for (const char *name : {"VornException", "InvalidClientException", "UnauthorizedException"})
        m.attr(name) = import_from(module, name);
    set_all(m, {"VornException", "UnauthorizedException", "InvalidClientException"});
}
