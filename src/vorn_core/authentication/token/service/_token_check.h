// What token verification and revocation share: both are built over a token
// and a client storage, judge the client API key before the token, and read
// the token's user id and token id from its verified claims. Names are read
// from the calling module's globals: `caller_names` says which.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::token_check {

// What a token service module's body imports for these steps and passes to
// require_globals (all but the two storages are read at each call).
inline constexpr std::initializer_list<const char *> caller_names = {
    "AuthenticationDbSettings", "ClientHelper", "ClientStorage", "InvalidClientException", "JWTClaimsError",
    "TokenStorage",             "UUID",         "VerifyClientService", "jwt"};

// `__init__(self, token_storage: TokenStorage, client_storage: ClientStorage) -> None`
Function constructor(nb::handle module);

// Raises JWTClaimsError("Invalid token claims.").
[[noreturn]] void invalid_claims(Call &call);

// An operation over (api_key, access_token), documented alike: `returns` is
// the Returns line, `refusals` the Raises lines after the API key's.
Function operation(const char *name, Impl impl, const char *summary, const char *returns, const char *refusals,
                   nb::handle result);

struct Checked {
    nb::object client;   // the stored client of the API key
    nb::object claims;   // the verified claims
    nb::object user_id;  // the `sub` claim, non-empty
    nb::object token_id; // the `jti` claim, non-empty
};

// The API key is valid and its client stored, then the token's signature
// and the library's claim checks hold under the configured key and algorithm,
// and `sub` and `jti` are present and non-empty. `client_missing` is the text
// of the InvalidClientException raised when the client is gone at the second
// read. The library's errors pass through unchanged.
Checked check(Call &call, const char *client_missing);

// The storage's keyword arguments that select the token's record: the
// client's id, then the user id and the token id parsed as UUIDs, in that order.
nb::dict record_keys(Call &call, const Checked &checked);

}  // namespace vorn::token_check
