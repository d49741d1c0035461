// The masking service's whole exchange held to a deadline, from outside the
// HTTP client's call, and what the service may send in it held to a budget.
//
// The client's time-out bounds each wait on a socket, not their sum: a
// service that trickles its reply a byte at a time holds the caller as long
// as it likes. The call itself stays the client's own, untouched, so a host's
// test double is called wherever it sits; the bound comes from beside it:
//   - an audit hook, installed once per process, costs every other audited
//     event one thread-local test. While a thread is inside an exchange it
//     keeps a duplicate descriptor of each stream socket that the exchange's
//     context connects (`socket.connect`, for connect and connect_ex alike).
//     The context tells whose socket it is: greenlets that share the thread
//     each have their own. A connect reached through a logging call or a
//     warning's display made inside the exchange is the handler's, not the
//     client's (the client logs while it works, and the host's handlers
//     hear it); a datagram socket is never the exchange's;
//   - a watchdog thread, started on need and gone after a while idle, cuts
//     the exchange at the deadline, or as soon as its sockets have received
//     more than the reply budget: it shuts those sockets down (a TLS socket
//     is the same open socket as the descriptor it wrapped), so the blocked
//     connect, send or read returns. A cut exchange has failed, whatever the
//     client made of the shutdown (it reads as the end of a body of unknown
//     length); a connect attempted later in the same exchange fails at once
//     with TimeoutError;
//   - the client inflates a compressed body inside the call, after the wire
//     counted it: what each stage of its decoding hands on is counted too,
//     at each return of that stage, on the exchange's own thread (a
//     sys.monitoring callback, see the .cpp); the return past the budget, or
//     past the deadline, cuts the exchange and raises there, so inflating
//     stops at once, inside a stacked encoding's loop too;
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

// What the service may send in one exchange, counted by the kernel on each of
// its sockets (TCP_INFO), and again as the client inflates it: `floor` bytes,
// or `factor` times what those sockets sent and had acknowledged when that is
// more, so a long message, or text that escaping in the request made longer,
// still comes back masked.
struct ReplyBudget {
    std::uint64_t floor, factor;
};
inline constexpr ReplyBudget reply_budget{std::uint64_t{4} << 20, 4};

// Why an exchange ended early; false for none.
enum Cut { No = 0, AtDeadline, OverBudget };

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

    // Whether the exchange was cut, and why (a connect refused past the
    // deadline counts as a cut there): a cut exchange has failed, and nothing
    // the client read in it may be used. After a cut at the budget, the
    // client holds up to the budget's worth of what it read.
    Cut cut() const;

private:
    nb::object marker_, token_, start_frame_;
    std::uint64_t id_;
};

// Whether the current context is inside an exchange marked by `marker`.
bool under_way(nb::handle marker);

}  // namespace vorn::exchange_deadline
