// What the client-aware user services share: the base constructor runs
// first, over the client storage, then the user storage is kept.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::user_service {

inline void init(Call &call, nb::handle user_storage, nb::handle client_storage) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")(client_storage);
    self.attr("user_storage") = user_storage;
}

}  // namespace vorn::user_service
