// The masking service's whole exchange held to a deadline, from outside the
// HTTP client's call.
//
// The client's time-out bounds each wait on a socket, not their sum: a
// service that trickles its reply a byte at a time holds the caller as long
// as it likes. The call itself stays the client's own, untouched, so a host's
// test double is called wherever it sits; the bound comes from beside it:
//   - an audit hook, installed once per process, costs every other audited
//     event one thread-local test. While a thread is inside an exchange it
//     keeps a duplicate descriptor of each socket that the exchange's context
//     connects (`socket.connect`, for connect and connect_ex alike). The
//     context tells whose socket it is: greenlets that share the thread each
//     have their own;
//   - a watchdog thread, started on need and gone after a while idle, shuts
//     those sockets down at the deadline (a TLS socket is the same open
//     socket as the descriptor it wrapped), so the blocked connect, send or
//     read returns and the client raises one of its request errors; a
//     connect attempted later in the same exchange fails at once with
//     TimeoutError;
//   - the duplicates are closed when the exchange ends, so the watchdog never
//     touches a socket of anything else. An exchange that connects nothing (a
//     double) starts no thread and keeps no descriptor.
#pragma once

#include "toolkit/toolkit.h"

#include <cstdint>

namespace vorn::exchange_deadline {

// The seconds an exchange has in all; also the client's own time-out for
// connecting and for each wait on the reply.
inline constexpr int seconds = 3;

// The context variable that marks the exchanges of one module: made once by
// its body (which installs the audit hook, once per process), and handed to
// each Exchange and to under_way.
nb::object make_marker();

// While alive, the sockets that the current context connects are held to a
// deadline `seconds` from its start, or to the enclosing exchange's when
// that comes first.
class Exchange {
public:
    explicit Exchange(nb::handle marker);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

private:
    nb::object marker_, token_;
    std::uint64_t id_;
};

// Whether the current context is inside an exchange marked by `marker`.
bool under_way(nb::handle marker);

}  // namespace vorn::exchange_deadline
