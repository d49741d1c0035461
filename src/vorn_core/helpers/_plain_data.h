// to_dict's conversion of any value into plain data.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::plain_data {

// to_dict(obj) by the rules that `globals` (the JSON helpers' module) hold.
nb::object to_dict(nb::handle globals, nb::handle obj);

}  // namespace vorn::plain_data
