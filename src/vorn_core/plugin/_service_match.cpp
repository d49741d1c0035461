// Matching a service by subclass: see _service_match.h.
#include "vorn_core/plugin/_service_match.h"

namespace vorn::service_match {

nb::object first_subclass_key(nb::handle services, nb::handle annotation) {
    nb::object target = origin_or_self(annotation);
    for (nb::handle key : nb::list(services))
        if (is_subclass_of(origin_or_self(key), target))
            return nb::borrow(key);
    return nb::object();
}

}  // namespace vorn::service_match
