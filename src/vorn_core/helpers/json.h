// What other native modules use of vorn_core.helpers.json.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::json {

// filter_json for plain data (what to_dict and key renaming give): a
// dictionary is read by key only and no other value is read at all, so a
// client's path such as "name.upper" or "id.__class__" selects nothing.
nb::object filter_keys(nb::handle data, nb::handle fields);

}  // namespace vorn::json
