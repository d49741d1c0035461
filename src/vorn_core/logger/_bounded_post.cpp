#include "vorn_core/logger/_bounded_post.h"

#include <chrono>
#include <optional>

namespace vorn::bounded_post {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds exchange_time{3};
constexpr long long reply_limit = 4 << 20;   // bytes of status line, headers and body

// The deadline of the exchange under way on this thread: the service's
// responses are read on the thread that logs, inside the exchange.
thread_local std::optional<Clock::time_point> deadline;

struct Exchange {
    std::optional<Clock::time_point> outer = deadline;
    Exchange() { deadline = Clock::now() + exchange_time; }
    ~Exchange() { deadline = outer; }
    static double seconds_left() { return std::chrono::duration<double>(*deadline - Clock::now()).count(); }
};

// What is left of the exchange's time, as a socket time-out; none left is a
// time-out of its own.
double time_left() {
    double left = Exchange::seconds_left();
    if (left <= 0)
        raise(PyExc_TimeoutError, "The reply did not come within 3 seconds.");
    return left;
}

void bound_to_deadline(nb::handle sock) {
    if (deadline)
        sock.attr("settimeout")(time_left());
}

// ---------------------------------------------------------------- the bounded reader

// BoundedReader(sock, file): a raw reader of the socket for the response's
// buffered file; `file` is the file the response made of the socket, closed
// with this one (it holds the socket's reference count for files).
nb::object reader_init(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")();
    self.attr("_sock") = call[1];
    self.attr("_file") = call[2];
    self.attr("_received") = nb::int_(0);
    return nb::none();
}

nb::object reader_readinto(Call &call) {
    nb::handle self = call[0];
    nb::object sock = self.attr("_sock");
    bound_to_deadline(sock);
    nb::object count = sock.attr("recv_into")(call[1]);
    long long received = nb::cast<long long>(self.attr("_received")) + nb::cast<long long>(count);
    if (received > reply_limit)
        raise(PyExc_OSError, "The reply is larger than 4 MiB.");
    self.attr("_received") = nb::int_(received);
    return count;
}

nb::object reader_close(Call &call) {
    nb::handle self = call[0];
    nb::object file = attr_or(self, "_file");
    if (file.is_valid() && !file.is_none())
        file.attr("close")();
    return super_of(call, self).attr("close")();
}

nb::object reader_readable(Call &) { return nb::bool_(true); }

// A response whose file is the bounded reader, buffered.
nb::object response_init(Call &call) {
    nb::handle self = call[0], sock = call[1];
    call_with(super_of(call, self).attr("__init__"), nb::make_tuple(sock) + nb::tuple(call[2]), call[3]);
    nb::handle bounded = call.closure(0), buffered = call.closure(1);
    self.attr("fp") = buffered(bounded(sock, self.attr("fp")));
    return nb::none();
}

// Only a reply without a content coding is read (the request asks for none).
nb::object response_begin(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("begin")();
    for (nb::handle value : self.attr("headers").attr("get_all")("Content-Encoding", nb::tuple()))
        for (nb::handle coding : nb::str(value).attr("split")(",")) {
            std::string name = str(lower(coding.attr("strip")()));
            if (!name.empty() && name != "identity")
                raise(PyExc_OSError, "The reply is encoded (" + name + ").");
        }
    return nb::none();
}

// The connection's socket is opened within what is left of the exchange,
// and what follows on it (a TLS handshake, a proxy's tunnel) is held to it.
nb::object connection_new_conn(Call &call) {
    nb::handle self = call[0];
    if (deadline)
        self.attr("timeout") = nb::float_(time_left());
    nb::object sock = super_of(call, self).attr("_new_conn")();
    bound_to_deadline(sock);
    return sock;
}

// Each part of the request is sent within what is left of the exchange.
nb::object connection_send(Call &call) {
    nb::handle self = call[0];
    if (self.attr("sock").is_none() && truthy(self.attr("auto_open")))
        self.attr("connect")();
    if (!self.attr("sock").is_none())
        bound_to_deadline(self.attr("sock"));
    return super_of(call, self).attr("send")(call[1]);
}

// An adapter of the HTTP client whose pool managers, direct or through a
// proxy, make pools whose connections make bounded responses. (A SOCKS
// proxy's manager keeps its own pools.)
nb::object give_bounded_pools(Call &call, nb::object manager) {
    manager.attr("pool_classes_by_scheme") = call.closure(0);
    return manager;
}

nb::object adapter_init_poolmanager(Call &call) {
    nb::object result = call_with(super_of(call, call[0]).attr("init_poolmanager"), call[1], call[2]);
    give_bounded_pools(call, call[0].attr("poolmanager"));
    return result;
}

nb::object adapter_proxy_manager_for(Call &call) {
    nb::object manager = call_with(super_of(call, call[0]).attr("proxy_manager_for"), call[1], call[2]);
    nb::object proxy = lower(call[1][0]);
    if (nb::cast<bool>(proxy.attr("startswith")("socks")))
        return manager;
    return give_bounded_pools(call, manager);
}

// requests.<name> is requests.<definer>.<name>, the definer a module.
bool is_own(nb::handle requests, const char *name, const char *definer) {
    nb::object module = attr_or(requests, definer);
    if (!module.is_valid() || !PyModule_Check(module.ptr()))
        return false;
    nb::object exposed = attr_or(requests, name), defined = attr_or(module, name);
    return exposed.is_valid() && defined.is_valid() && exposed.is(defined);
}

}  // namespace

bool stands_in_for_post(nb::handle requests) {
    // requests.post reaches the session class through requests.api.request.
    return PyModule_Check(requests.ptr()) && is_own(requests, "post", "api") && is_own(requests, "request", "api") &&
           is_own(requests, "Session", "sessions");
}

nb::object adapter_class(nb::handle m) {
    nb::object io = import("io");
    nb::object reader = ClassBuilder(m, "BoundedReader", nb::make_tuple(io.attr("RawIOBase")))
                            .def(Function("__init__", {arg("self"), arg("sock"), arg("file")}, reader_init))
                            .def(Function("readinto", {arg("self"), arg("buffer")}, reader_readinto))
                            .def(Function("readable", {arg("self")}, reader_readable))
                            .def(Function("close", {arg("self")}, reader_close))
                            .build(false);
    nb::object response =
        ClassBuilder(m, "BoundedResponse", nb::make_tuple(import_from("http.client", "HTTPResponse")))
            .def(Function("__init__", {arg("self"), arg("sock"), varargs("args"), varkw("kwargs")}, response_init)
                     .closure(nb::make_tuple(reader, io.attr("BufferedReader"))))
            .def(Function("begin", {arg("self")}, response_begin))
            .build(false);
    nb::module_ connection = import("urllib3.connection"), pools = import("urllib3.connectionpool");
    struct Scheme {
        const char *name, *connection, *pool;
    };
    nb::dict by_scheme;
    for (Scheme scheme : {Scheme{"http", "HTTPConnection", "HTTPConnectionPool"},
                          Scheme{"https", "HTTPSConnection", "HTTPSConnectionPool"}}) {
        nb::object bounded_connection =
            ClassBuilder(m, scheme.connection, nb::make_tuple(connection.attr(scheme.connection)))
                .attr("response_class", response)
                .def(Function("_new_conn", {arg("self")}, connection_new_conn))
                .def(Function("send", {arg("self"), arg("data")}, connection_send))
                .build(false);
        by_scheme[scheme.name] = ClassBuilder(m, scheme.pool, nb::make_tuple(pools.attr(scheme.pool)))
                                     .attr("ConnectionCls", bounded_connection)
                                     .build(false);
    }
    nb::object pool_classes = nb::make_tuple(by_scheme);
    return ClassBuilder(m, "BoundedAdapter", nb::make_tuple(import_from("requests.adapters", "HTTPAdapter")))
        .def(Function("init_poolmanager", {arg("self"), varargs("args"), varkw("kwargs")}, adapter_init_poolmanager)
                 .closure(pool_classes))
        .def(Function("proxy_manager_for", {arg("self"), varargs("args"), varkw("kwargs")}, adapter_proxy_manager_for)
                 .closure(pool_classes))
        .build(false);
}

nb::object post(nb::handle requests, nb::handle adapter_class, nb::handle url, nb::handle body) {
    Exchange exchange;
    nb::object adapter = adapter_class();
    nb::object session = requests.attr("Session")();
    nb::object response;
    with(session, [&](nb::handle) {
        session.attr("mount")("http://", adapter);
        session.attr("mount")("https://", adapter);
        double left = Exchange::seconds_left();
        nb::dict headers;
        headers["Accept-Encoding"] = "identity";
        response = session.attr("post")(url, nb::arg("json") = body, nb::arg("headers") = headers,
                                        nb::arg("timeout") = nb::make_tuple(left, left));
    });
    return response;
}

}  // namespace vorn::bounded_post
