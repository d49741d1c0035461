// to_dict's conversion of any value into plain data.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::plain_data {

// The body of the JSON helpers' to_dict(obj): the conversion by the rules
// that its module's globals hold.
nb::object to_dict(Call &call);

// True when `fn` is that to_dict, not a replacement a host put in its place:
// the function's body tells it, so no Python object is kept here.
bool is_native_to_dict(nb::handle fn);

}  // namespace vorn::plain_data
