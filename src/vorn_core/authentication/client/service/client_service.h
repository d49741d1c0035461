// What the client services share: each is constructed over a client storage
// and keeps it, with a ClientHelper of its own, read from the calling
// module's globals.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::client_service {

inline nb::object init(Call &call) {
    call[0].attr("client_storage") = call[1];
    call[0].attr("client_helper") = module_global(call, "ClientHelper")();
    return none();
}

// `__init__(self, client_storage: ClientStorage) -> None` of every client
// service module, whose globals hold ClientStorage.
inline Function init_function(nb::handle module, Impl impl) {
    return Function("__init__", {arg("self"), arg("client_storage", module.attr("ClientStorage"))}, impl)
        .doc("Initialize the service.\n"
             "\n"
             "Args:\n"
             "    client_storage (ClientStorage): The client storage.\n")
        .returns(none());
}

}  // namespace vorn::client_service
