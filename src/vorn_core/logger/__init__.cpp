// The PII-masking log handlers; each module is imported by its full path.
#include "toolkit/toolkit.h"

VORN_PACKAGE(vorn_core_logger, "vorn_core.logger", "Logger Modules.") {}
