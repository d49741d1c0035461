// The reply envelope's bytes, rendered in one pass.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::reply {

// The bytes of the reply envelope {"data": ..., "meta": ...} that the composed
// path sends: JSONResponse's rendering of
//     ApiResponse(data=filter_keys(convert_keys_to_snake_case(to_dict(data)), fields),
//                 meta=meta).model_dump(mode="json")
// in one pass, with lone surrogates escaped. `module_globals` are the JSON
// helpers' globals, `envelope` the ApiResponse class (for values pydantic
// converts). Invalid when the reply must take the composed path.
nb::object render(nb::handle module_globals, nb::handle data, nb::handle meta, nb::handle fields,
                  nb::handle envelope);

}  // namespace vorn::reply
