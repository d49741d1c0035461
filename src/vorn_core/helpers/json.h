// What other native modules use of vorn_core.helpers.json.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::json {

// filter_json for plain data (what to_dict and key renaming give): a
// dictionary is read by key only and no other value is read at all, so a
// client's path such as "name.upper" or "id.__class__" selects nothing.
nb::object filter_keys(nb::handle data, nb::handle fields);

// True when `fn` is the module's own to_dict or convert_keys_to_snake_case
// (not a replacement a host put in its place).
bool is_native_to_dict(nb::handle fn);
bool is_native_key_renaming(nb::handle fn);

// The bytes of the reply envelope {"data": ..., "meta": ...} that the composed
// path sends: JSONResponse's rendering of
//     ApiResponse(data=filter_keys(convert_keys_to_snake_case(to_dict(data)), fields),
//                 meta=meta).model_dump(mode="json")
// in one pass. `module_globals` are the JSON helpers' globals, `envelope` the
// ApiResponse class. Invalid when the reply must take the composed path.
nb::object render_reply(nb::handle module_globals, nb::handle data, nb::handle meta, nb::handle fields,
                        nb::handle envelope);

}  // namespace vorn::json
