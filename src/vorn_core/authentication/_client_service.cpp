// The client services' shared constructors: see _client_service.h.
#include "vorn_core/authentication/_client_service.h"

namespace vorn::client_service {

nb::object init(Call &call) {
    // call[0] is self and call[1] is the storage argument, which is kept as given.
    call[0].attr("client_storage") = call[1];
    // ClientHelper is looked up in the calling module's globals at each construction, so each
    // service gets its own helper instance.
    call[0].attr("client_helper") = module_global(call, "ClientHelper")();
    return nb::none();
}

Function init_function(nb::handle module, Impl impl) {
    return Function("__init__", {arg("self"), arg("client_storage", module.attr("ClientStorage"))}, impl)
        .doc("Initialize the service.\n"
             "\n"
             "Args:\n"
             "    client_storage (ClientStorage): The client storage.\n")
        .returns(nb::none());
}

void init_with_users(Call &call, nb::handle user_storage, nb::handle client_storage) {
    nb::handle self = call[0];
    // The base __init__ runs first, so client_storage and client_helper are set before
    // user_storage.
    super_of(call, self).attr("__init__")(client_storage);
    self.attr("user_storage") = user_storage;
}

}  // namespace vorn::client_service
