// Secret comparison whose time does not depend on where two values differ:
// a client secret or a whitelisted key is never compared byte by byte with
// an early exit an attacker could time.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::constant_time {

// `given == expected`, the same answer: exact texts compare by their UTF-8
// bytes (equal exactly when the texts are) in time that depends only on the
// lengths; anything else goes through ==.
bool equal(nb::handle given, nb::handle expected);

// `given in items`, the same answer, comparing with every item: no early
// exit tells which item (or how much of one) matched.
bool any_equal(nb::handle given, nb::handle items);

}  // namespace vorn::constant_time
