// An HTTP POST through the HTTP client (`requests`) that ends within 3
// seconds in all and reads at most 4 MiB of reply.
//
// The client's time-out bounds each wait on the socket, not their sum: a
// server that trickles its reply a byte at a time holds the caller as long
// as it likes, and one that floods hands over all it sends. The client is
// therefore given an adapter whose connection pools (direct, or through an
// HTTP proxy) make connections that connect and send within what is left of
// the deadline (a redirect opens a new one late in the exchange), and whose
// responses read the socket through a reader that waits at most until the
// exchange's deadline and counts what it reads. The count is of the bytes
// received, so the reply must come as it is: one compressed ten-thousandfold
// would pass it and be expanded in memory. Past a bound the connection, the
// send or the read raises, and the client reports one of its request errors.
//
// The exchange stands in for the client's own `requests.post`, and only while
// that is what a host would reach: a host that replaced the function (or the
// module, or its session class) with a double expects its double to be
// called, and it does no I/O to bound.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::bounded_post {

// The adapter class, made once by a module body (its classes are named in
// `module`) and handed to post.
nb::object adapter_class(nb::handle module);

// Whether `requests` is the client's module with its own `post`, `request`
// and `Session` in place: each the object that the module defining it holds
// (requests.api, requests.sessions), judged at each call.
bool stands_in_for_post(nb::handle requests);

// requests.Session().post(url, json=body) through a new adapter of
// `adapter_class`, with the deadline starting now; the response is read.
nb::object post(nb::handle requests, nb::handle adapter_class, nb::handle url, nb::handle body);

}  // namespace vorn::bounded_post
