// NerLoggerHandler: has each record's message masked by an external NER
// masking service over HTTP. When the service fails, the message is masked
// by the regular expressions of RegexLoggerHandler instead of passing as it
// was.
//
// A logging call waits for the service, so the whole exchange (connecting,
// sending, every byte of the reply) has one deadline, and a reply is read
// only up to a size no masked message comes near: a service that trickles or
// floods its reply counts as failed. The socket's own time-out bounds each
// wait, not their sum; the HTTP client is therefore given connections that
// connect and send within what is left of the deadline (a redirect opens a
// new one late in the exchange), and whose responses read the socket through
// a reader that waits at most until the deadline and counts what it reads.
// The count is of the bytes received, so a reply must come as it is: one
// compressed ten-thousandfold would pass it and be expanded in memory.
#include "vorn_core/logger/_masking.h"

#include <chrono>
#include <optional>

using namespace vorn;

namespace {

// Masking requests under way on this thread. The HTTP client logs while it
// works; a record that comes back to a masking handler from inside a request
// is masked locally instead of starting another request.
thread_local int requests_under_way = 0;

struct RequestUnderWay {
    RequestUnderWay() { ++requests_under_way; }
    ~RequestUnderWay() { --requests_under_way; }
};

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
        raise(PyExc_TimeoutError, "The masking service did not answer within 3 seconds.");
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
        raise(PyExc_OSError, "The masking service's reply is larger than 4 MiB.");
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
    nb::object reader = module_global(call, "io").attr("BufferedReader");
    nb::handle bounded = call.closure(0);
    self.attr("fp") = reader(bounded(sock, self.attr("fp")));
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
                raise(PyExc_OSError, "The masking service's reply is encoded (" + name + ").");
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

// The pool classes of the HTTP client's pool manager, by scheme: pools whose
// connections keep the deadline and make bounded responses.
nb::dict bounded_pools(nb::handle m) {
    nb::object io = import("io");
    m.attr("io") = io;
    nb::object reader = ClassBuilder(m, "BoundedReader", nb::make_tuple(io.attr("RawIOBase")))
                            .def(Function("__init__", {arg("self"), arg("sock"), arg("file")}, reader_init))
                            .def(Function("readinto", {arg("self"), arg("buffer")}, reader_readinto))
                            .def(Function("readable", {arg("self")}, reader_readable))
                            .def(Function("close", {arg("self")}, reader_close))
                            .build(false);
    nb::object response =
        ClassBuilder(m, "BoundedResponse", nb::make_tuple(import_from("http.client", "HTTPResponse")))
            .def(Function("__init__", {arg("self"), arg("sock"), varargs("args"), varkw("kwargs")}, response_init)
                     .closure(nb::make_tuple(reader)))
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
    return by_scheme;
}

nb::object handler_init(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")();
    self.attr("api_url") = call[1];
    self.attr("api_field") = call[2];
    self.attr("pii_ner_process_enabled") = call[3];
    return nb::none();
}

nb::object mask_locally(Call &call, nb::handle message) {
    return masking::mask_all(module_global(call, "RegexLoggerHandler"), message);
}

// One POST of {"text": message, "entities": [...]}, done within 3 seconds
// with a reply of at most 4 MiB. A request error of the HTTP client (no
// connection, the deadline or the size passed, an error status, a body that
// is not JSON) and a reply without the masked text fall back to local
// masking; a reply that is not a JSON object is an error.
nb::object post(nb::handle requests, nb::handle url, nb::handle body, nb::handle pool_classes) {
    nb::object adapter = requests.attr("adapters").attr("HTTPAdapter")();
    adapter.attr("poolmanager").attr("pool_classes_by_scheme") = pool_classes;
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

nb::object process_message(Call &call) {
    nb::handle self = call[0], message = call[1];
    nb::object requests = module_global(call, "requests");
    nb::list entities;
    for (const char *entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"})
        entities.append(entity);
    nb::dict body;
    body["text"] = message;
    body["entities"] = entities;

    nb::object reply;
    try {
        RequestUnderWay under_way;
        Exchange exchange;
        nb::object response = post(requests, self.attr("api_url"), body, call.closure(0));
        response.attr("raise_for_status")();
        reply = response.attr("json")();
    } catch (nb::python_error &error) {
        if (!error.matches(requests.attr("exceptions").attr("RequestException")))
            throw;
        return mask_locally(call, message);
    }
    if (!is_dict(reply))
        raise_type_error("The masking service replied with JSON that is not an object (" +
                         name_of(reply.type()) + ").");
    nb::object field = self.attr("api_field");
    if (!contains(reply, field))
        return mask_locally(call, message);
    return reply[field];
}

nb::object through_service(nb::handle handler, nb::handle message) {
    return handler.attr("process_message_using_ner")(message);
}

nb::object emit(Call &call) {
    nb::handle self = call[0], record = call[1];
    if (!truthy(self.attr("pii_ner_process_enabled")) || !truthy(self.attr("api_url")))
        return nb::none();
    if (requests_under_way > 0)
        masking::rewrite_record(self, record, masking::mask_all, module_global(call, "RegexLoggerHandler"));
    else
        masking::rewrite_record(self, record, through_service, self);
    return nb::none();
}

nb::object install(Call &call) { return masking::install(call, "NerLoggerHandler"); }

}  // namespace

VORN_MODULE(vorn_core_logger_ner_pii_logger_handler, "vorn_core.logger.ner_pii_logger_handler", nullptr) {
    nb::object logging = import("logging");
    m.attr("logging") = logging;
    m.attr("requests") = import("requests");
    import_into(m, "vorn_core.logger.regex_pii_logger_handler", {"RegexLoggerHandler"});
    require_globals(m, masking::caller_names);

    ClassBuilder(m, "NerLoggerHandler", logging.attr("Handler"))
        .doc("Handler for preprocessing log messages using NER.")
        .def(Function("__init__",
                      {arg("self"), arg("api_url", py::str), arg("api_field", py::str),
                       arg_default("pii_ner_process_enabled", nb::bool_(false), py::bool_)},
                      handler_init))
        .def(Function("process_message_using_ner", {arg("self"), arg("message", py::str)}, process_message)
                 .returns(py::str)
                 .closure(nb::make_tuple(bounded_pools(m))))
        .def(Function("emit", {arg("self"), arg("record", logging.attr("LogRecord"))}, emit))
        .build();

    Function("init_ner_pii_logging_handler",
             {arg("logger_name", py::str), arg("api_url", py::str), arg("api_field", py::str),
              arg_default("pii_ner_process_enabled", nb::bool_(false), py::bool_)},
             install)
        .returns(nb::none())
        .define(m);
}
