// What the plug-in manager uses of vorn_core.plugin.registry.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::registry {

// The first key of `services`, in registration order, whose class (or generic
// origin) is the annotation's class (or origin) or derives from it; invalid
// when none does. A subclass test that raises TypeError counts as no match.
nb::object first_subclass_key(nb::handle services, nb::handle annotation);

}  // namespace vorn::registry
