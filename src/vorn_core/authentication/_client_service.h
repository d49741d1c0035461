// What the services built over a client storage share: each client service
// keeps the storage with a ClientHelper of its own, and each client-aware
// user service runs that base constructor first, then keeps its user storage.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::client_service {

// What a client service module's body imports for init and init_function and
// passes to require_globals (ClientHelper is read at each construction).
inline constexpr std::initializer_list<const char *> caller_names = {"ClientHelper", "ClientStorage"};

// __init__(self, client_storage)
nb::object init(Call &call);

// `__init__(self, client_storage: ClientStorage) -> None` of a client service,
// with `impl` as its body.
Function init_function(nb::handle module, Impl impl);

// The constructor of a client-aware user service: the base constructor over
// the client storage, then the user storage kept.
void init_with_users(Call &call, nb::handle user_storage, nb::handle client_storage);

}  // namespace vorn::client_service
