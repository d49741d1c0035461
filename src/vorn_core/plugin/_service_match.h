// Which registered service serves an annotation by subclass: the registry's
// injection asks it, and so does the plug-in manager, to warn of a plug-in's
// annotations that no registered service serves.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::service_match {

// The first key of `services`, in registration order, whose class (or generic
// origin) is the annotation's class (or origin) or derives from it; invalid
// when none does. A subclass test that raises TypeError counts as no match.
nb::object first_subclass_key(nb::handle services, nb::handle annotation);

}  // namespace vorn::service_match
