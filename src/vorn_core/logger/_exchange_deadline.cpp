// The masking service's exchange held to its deadline and its reply budget: see _exchange_deadline.h.
#include "vorn_core/logger/_exchange_deadline.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// Outside the limited API the package builds for, yet part of CPython's C API
// with this signature since 3.8; the interpreter that loads the extension
// provides it. A Python-level hook (sys.addaudithook) would cost every
// audited event of the process a call and a new str for the event's name.
extern "C" int PySys_AddAuditHook(int (*hook)(const char *, PyObject *, void *), void *data);
// Likewise, since 3.9 and 3.11; the limited API offers only the frame's
// `f_back` and `f_globals` attributes, which cost the same lookups and more.
extern "C" PyFrameObject *PyFrame_GetBack(PyFrameObject *frame);
extern "C" PyObject *PyFrame_GetGlobals(PyFrameObject *frame);

namespace vorn::exchange_deadline {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point never = Clock::time_point::max();
// How long the watchdog waits for work before it ends; the next exchange
// that connects a socket starts another.
constexpr std::chrono::seconds idle_time{2};
// How often the watchdog reads what the sockets of the exchanges have
// received: a service on loopback sends a few megabytes in that time.
constexpr std::chrono::milliseconds poll_interval{2};

struct Socket {
    int copy;            // the duplicate descriptor, ours to shut down and close
    ino_t identity;      // of the socket itself: connect_ex is often called again on it
};

struct Record {
    Clock::time_point deadline;
    pthread_t owner;     // the thread whose call it is (a forked child keeps only its own)
    PyObject *start;     // the Python frame it began in, or null; the Exchange holds it
    Cut cut = No;
    std::vector<Socket> sockets;
    std::uint64_t decoded = 0;   // the reply's bytes as the client handed them on, inflated
};

// Shared by the exchanges' threads and the watchdog, only ever under
// `mutex`, which is never held while Python runs. Never destroyed: the
// watchdog may still be waiting on it while the process exits.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<std::uint64_t, Record> exchanges;
    std::uint64_t last_id = 0;
    bool watching = false;
    Clock::time_point watch_until = never;   // when the watchdog wakes next
};
State &state = *new State;

// What the audit hook reads first, for every audited event of the process.
// The marker is borrowed: an exchange under way on the thread holds it.
// (The initial-exec TLS model would make the read one load, but it asks the
// loader for static TLS room for all of the extension's thread-locals, more
// than a library loaded at run time is given; the dynamic model's lookup
// costs a few nanoseconds.)
struct OnThread {
    int exchanges = 0;   // under way on this thread, in any of its contexts
    bool in_hook = false;
    PyObject *marker = nullptr;
    PyInterpreterState *interpreter = nullptr;
};
thread_local OnThread on_thread;

// ---------------------------------------------------------------- the watchdog (no Python, no GIL)

// What the exchange's sockets have received and had acknowledged of what
// they sent, as the kernel counts it. A socket that is no TCP socket counts
// nothing.
struct Wire {
    std::uint64_t received = 0, acked = 0;
};
Wire wire(const Record &record) {
    Wire counted;
    for (const Socket &socket : record.sockets) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(socket.copy, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            counted.received += info.tcpi_bytes_received;
            counted.acked += info.tcpi_bytes_acked;
        }
    }
    return counted;
}

// Whether `count` bytes of reply pass the budget of an exchange whose
// sockets had `acked` bytes of theirs acknowledged.
bool past_budget(std::uint64_t count, std::uint64_t acked) {
    return count > std::max(reply_budget.floor, reply_budget.factor * acked);
}

void cut_off(Record &record, Cut why) {
    record.cut = why;
    for (const Socket &socket : record.sockets)
        ::shutdown(socket.copy, SHUT_RDWR);
}

// Cuts each exchange past its deadline or its budget; answers when to look
// again: soon while an exchange has sockets, never when none has.
Clock::time_point cut_due(Clock::time_point now) {
    Clock::time_point next = never;
    for (auto &[id, record] : state.exchanges) {
        if (record.cut || record.sockets.empty())
            continue;
        if (record.deadline <= now) {
            cut_off(record, AtDeadline);
            continue;
        }
        Wire counted = wire(record);
        if (past_budget(counted.received, counted.acked))
            cut_off(record, OverBudget);
        else
            next = std::min({next, record.deadline, now + poll_interval});
    }
    return next;
}

void watch() {
    std::unique_lock<std::mutex> lock(state.mutex);
    Clock::time_point idle_since = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now(), next = cut_due(now);
        if (next != never)
            idle_since = now;
        else if (now - idle_since >= idle_time) {
            state.watching = false;
            return;
        }
        state.watch_until = next;
        state.wake.wait_until(lock, std::min(next, idle_since + idle_time));
    }
}

// Under `mutex`. Signals go to the interpreter's threads, never to this one.
void start_watchdog() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread(watch).detach();
        state.watching = true;
    } catch (const std::system_error &) {
        // No thread to be had: this exchange goes unbounded, the next tries again.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ---------------------------------------------------------------- fork

// A watchdog never survives a fork: the child starts its own on need, and
// keeps only the exchange of the thread that forked, if any.
void before_fork() { state.mutex.lock(); }
void after_fork_in_parent() { state.mutex.unlock(); }
void after_fork_in_child() {
    new (&state.mutex) std::mutex;
    new (&state.wake) std::condition_variable;
    state.watching = false;
    state.watch_until = never;
    pthread_t self = pthread_self();
    for (auto at = state.exchanges.begin(); at != state.exchanges.end();) {
        if (pthread_equal(at->second.owner, self)) {
            ++at;
            continue;
        }
        for (const Socket &socket : at->second.sockets)
            ::close(socket.copy);
        at = state.exchanges.erase(at);
    }
}

// ---------------------------------------------------------------- the audit hook

// Sets the error that the client meets in an exchange cut for `why`.
void raise_cut(Cut why) {
    if (why == OverBudget)
        PyErr_SetString(PyExc_ConnectionAbortedError,
                        ("The masking service's exchange was cut: its reply passed the budget of " +
                         std::to_string(reply_budget.floor >> 20) + " MiB, or " +
                         std::to_string(reply_budget.factor) + " times what was sent when that is more.")
                            .c_str());
    else
        PyErr_SetString(PyExc_TimeoutError, ("The masking service's exchange was cut at its " +
                                             std::to_string(seconds) + "-second deadline.").c_str());
}

enum class Kept { Yes, NotOurs, Late };

// Keeps a duplicate of the stream socket `fd` for exchange `id`, unless the
// exchange has ended (a context copied out of it lives on) or was cut (then
// `why` says how); a connect past the deadline cuts it.
Kept keep(std::uint64_t id, int fd, Cut &why) {
    struct stat about;
    int type = 0;
    socklen_t size = sizeof type;
    if (fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return Kept::NotOurs;
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.exchanges.find(id);
    if (found == state.exchanges.end())
        return Kept::NotOurs;
    Record &record = found->second;
    if (record.cut || Clock::now() >= record.deadline) {
        if (!record.cut)
            record.cut = AtDeadline;
        why = record.cut;
        return Kept::Late;
    }
    for (const Socket &socket : record.sockets)
        if (socket.identity == about.st_ino)
            return Kept::Yes;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return Kept::NotOurs;   // out of descriptors: the connect goes on, unbounded
    try {
        record.sockets.push_back(Socket{copy, about.st_ino});
    } catch (const std::bad_alloc &) {
        ::close(copy);
        return Kept::NotOurs;
    }
    if (!state.watching)
        start_watchdog();
    else if (record.deadline < state.watch_until)
        state.wake.notify_one();
    return Kept::Yes;
}

// The exchange of the current context, from the marker's value: 0 when none.
std::uint64_t current_id(PyObject *marker) {
    PyObject *value = PyObject_CallMethod(marker, "get", "O", Py_None);
    if (!value)
        return 0;
    std::uint64_t id = PyLong_Check(value) ? PyLong_AsUnsignedLongLong(value) : 0;
    Py_DECREF(value);
    return PyErr_Occurred() ? 0 : id;
}

// Whether a frame's globals are those of the logging package or of the
// display of warnings.
bool of_logging(PyObject *globals) {
    PyObject *name = PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;   // borrowed
    Py_ssize_t size = 0;
    const char *text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    std::string_view module = text ? std::string_view(text, size_t(size)) : std::string_view();
    return module == "logging" || module.substr(0, 8) == "logging." || module == "warnings";
}

// Whether the code under way (a connect, a decoded reply) was reached
// through a logging call or a warning's display made inside exchange `id`:
// it is then a handler's. Walks back from the current frame to the
// exchange's first, reading each module's name once for a run of its frames.
bool through_logging(std::uint64_t id) {
    PyObject *start;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.exchanges.find(id);
        if (found == state.exchanges.end())
            return false;
        start = found->second.start;
        Py_XINCREF(start);   // a reference count, no Python run
    }
    // (PyFrameObject is opaque in the limited API: held as a PyObject.)
    auto as_frame = [](PyObject *frame) { return reinterpret_cast<PyFrameObject *>(frame); };
    PyObject *frame = reinterpret_cast<PyObject *>(PyEval_GetFrame());
    Py_XINCREF(frame);
    PyObject *seen = nullptr;   // the globals last read, held so that the same address is the same dict
    bool through = false;
    while (frame && frame != start && !through) {
        PyObject *globals = PyFrame_GetGlobals(as_frame(frame));
        if (globals && globals != seen)
            through = of_logging(globals);
        Py_XDECREF(seen);
        seen = globals;
        PyObject *back = reinterpret_cast<PyObject *>(PyFrame_GetBack(as_frame(frame)));
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(seen);
    Py_XDECREF(frame);
    Py_XDECREF(start);
    return through;
}

// The descriptor of the socket in a `socket.connect` event's (socket, address).
int socket_fd(PyObject *args) {
    if (!PyTuple_Check(args) || PyTuple_Size(args) < 1)
        return -1;
    PyObject *fileno = PyObject_CallMethod(PyTuple_GetItem(args, 0), "fileno", nullptr);
    if (!fileno)
        return -1;
    long fd = PyLong_Check(fileno) ? PyLong_AsLong(fileno) : -1;
    Py_DECREF(fileno);
    return fd >= 0 && fd <= INT_MAX ? int(fd) : -1;
}

// A connect inside an exchange: the socket is kept for the watchdog, or,
// once the exchange was cut or is past its deadline, the connect fails with
// TimeoutError (which the HTTP client reports as a connect time-out). A
// handler's connect is neither. Anything else that goes wrong here leaves the
// audited operation as it was, its pending error included.
VORN_NOT_INLINED int record_connect(const char *event, PyObject *args) {
    if (on_thread.in_hook || std::strcmp(event, "socket.connect") != 0 ||
        PyInterpreterState_Get() != on_thread.interpreter)
        return 0;
    on_thread.in_hook = true;
    PyObject *pending = PyErr_GetRaisedException();
    Kept kept = Kept::NotOurs;
    Cut why = No;
    if (std::uint64_t id = current_id(on_thread.marker)) {
        int fd = socket_fd(args);
        if (fd >= 0 && !through_logging(id))
            kept = keep(id, fd, why);
    }
    PyErr_Clear();
    if (kept == Kept::Late) {
        raise_cut(why);
        if (pending) {
            PyObject *late = PyErr_GetRaisedException();
            PyException_SetContext(late, pending);   // steals `pending`
            PyErr_SetRaisedException(late);
        }
    } else {
        PyErr_SetRaisedException(pending);
    }
    on_thread.in_hook = false;
    return kept == Kept::Late ? -1 : 0;
}

int audit(const char *event, PyObject *args, void *) {
    // Every audited event of the process comes here; outside an exchange,
    // this test is all it costs.
    if (VORN_UNLIKELY(on_thread.exchanges > 0))
        return record_connect(event, args);
    return 0;
}

// ---------------------------------------------------------------- the decoded count

// The HTTP client inflates a compressed body inside the call, after the wire
// counted it: a few kilobytes may become gigabytes. What it inflates is
// counted where each stage of urllib3's decoding hands it on, at each return
// of a decoder's `decompress`, under a sys.monitoring tool of the package's
// own with a local event on those code objects only: other code runs as it
// did, and the inflating stops at the first return past the budget, on the
// exchange's own thread, with the exception raised there. Every stage counts,
// not only what leaves the last: urllib3 chains the stages of a stacked
// encoding in a loop that goes on while any stage yields bytes, so a stream
// whose last stage yields nothing (empty stored blocks, inflated from a few
// kilobytes) keeps the client working on bytes already read, and each stage's
// return is where the budget and the deadline can end it. (An asynchronous
// exception sent to the logging thread from the watchdog would land wherever
// that thread then is, a host's code included, and only at its next
// bytecode.)

// Tool ids no debugger, coverage or profiler convention claims, in the order
// they are tried. An id is the package's only while sys.monitoring says so:
// a host's tool may free it and take it; then another free one is taken at
// the next exchange, and while none is free the wire budget alone holds.
constexpr int tool_ids[] = {3, 4};
constexpr const char *tool_name = "vorn_core masking exchange";
int tool_id = -1;   // the id last taken, under the GIL

// urllib3's decoders, one per content coding, each stage of a stacked
// encoding one of them (those of optional codecs exist only when the codec
// is installed). The chain itself is left out: what it returns is its last
// stage's output, counted there. (The deflate decoder's first read, when the
// body turns out to be raw deflate, returns through `decompress` twice: one
// read's worth, 10 KB from requests, is counted twice.)
constexpr const char *decoder_classes[] = {"GzipDecoder", "DeflateDecoder", "BrotliDecoder", "ZstdDecoder"};

// Adds `size` decoded bytes to exchange `id`; cuts it once they pass its
// budget (the acknowledged bytes are read only past the floor), or once it
// is past its deadline (the watchdog only looks at exchanges with sockets).
// Answers whether, and why, the exchange is cut.
Cut count_decoded(std::uint64_t id, std::uint64_t size) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.exchanges.find(id);
    if (found == state.exchanges.end())
        return No;
    Record &record = found->second;
    record.decoded += size;
    if (record.cut)
        return record.cut;
    if (Clock::now() >= record.deadline)
        cut_off(record, AtDeadline);
    else if (record.decoded > reply_budget.floor && past_budget(record.decoded, wire(record).acked))
        cut_off(record, OverBudget);
    return record.cut;
}

VORN_NOT_INLINED PyObject *decoded_in_exchange(PyObject *returned) {
    if (PyInterpreterState_Get() != on_thread.interpreter)
        Py_RETURN_NONE;
    std::uint64_t id = current_id(on_thread.marker);
    Cut cut = No;
    // A handler that a logging call inside the exchange reached reads its
    // own replies: they are not the exchange's.
    if (id && !through_logging(id))
        cut = count_decoded(id, PyBytes_Check(returned) ? std::uint64_t(PyBytes_Size(returned)) : 0);
    PyErr_Clear();
    if (!cut)
        Py_RETURN_NONE;
    raise_cut(cut);
    return nullptr;
}

// The PY_RETURN callback (code, offset, returned), registered under the id
// it is bound to. It runs on every thread that decodes a body, nearly all of
// them none of ours: outside an exchange it touches nothing but this
// thread's count of them. Registered under an id the package has since lost,
// it counts nothing: freeing an id leaves its callback and events in place,
// and the id taken after it counts the same returns.
PyObject *on_decoded(PyObject *bound_id, PyObject *const *args, Py_ssize_t nargs) {
    if (VORN_UNLIKELY(on_thread.exchanges > 0) && nargs == 3 && PyLong_AsLong(bound_id) == tool_id)
        return decoded_in_exchange(args[2]);
    Py_RETURN_NONE;
}

// A plain builtin function, not the toolkit's Function: the toolkit's entry
// counts the threads inside the package, and turns other threads back at exit.
PyMethodDef on_decoded_def = {"vorn_core_decoded_count",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_decoded)),
                              METH_FASTCALL, nullptr};

// The tool id that is the package's now: the one taken before while
// sys.monitoring still names it so, else a free one (or one still named for
// the package, whose taking failed half-way), taken and given the callback;
// -1 when none is free.
int own_tool_id(nb::handle monitoring) {
    nb::str name(tool_name);
    if (tool_id >= 0 && monitoring.attr("get_tool")(tool_id).equal(name))
        return tool_id;
    tool_id = -1;
    for (int id : tool_ids) {
        nb::object holder = monitoring.attr("get_tool")(id);
        if (holder.is_none())
            monitoring.attr("use_tool_id")(id, name);
        else if (!holder.equal(name))
            continue;
        nb::object callback = nb::steal(PyCFunction_New(&on_decoded_def, nb::int_(id).ptr()));
        if (!callback.is_valid())
            throw nb::python_error();
        monitoring.attr("register_callback")(id, monitoring.attr("events").attr("PY_RETURN"), callback);
        tool_id = id;
        break;
    }
    return tool_id;
}

// Sets the callback's event on the decoding code of urllib3 as it stands now
// (looked up at each exchange, so that a reloaded urllib3 is followed),
// where it is not set already. Without a tool id of the package's, or
// without that code, the exchange's decoding goes uncounted.
void count_decoded_bytes() {
    try {
        nb::object monitoring = import_from("sys", "monitoring");
        int id = own_tool_id(monitoring);
        if (id < 0)
            return;
        nb::object response = nb::steal(PyImport_GetModule(nb::str("urllib3.response").ptr()));
        if (!response.is_valid()) {
            PyErr_Clear();
            return;
        }
        nb::object event = monitoring.attr("events").attr("PY_RETURN");
        for (const char *name : decoder_classes) {
            nb::object code = attr_or(attr_or(attr_or(response, name, nb::none()), "decompress", nb::none()),
                                      "__code__");
            if (!code.is_valid())
                continue;
            nb::object events = monitoring.attr("get_local_events")(id, code);
            if (!truthy(events & event))
                monitoring.attr("set_local_events")(id, code, events | event);
        }
    } catch (nb::python_error &) {
        // Not a code object, or the tool was given up: this exchange goes uncounted.
    }
}

// At interpreter exit every exchange under way ends at once, so that its
// thread leaves native code before the interpreter goes.
void cut_all() {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto &[id, record] : state.exchanges)
        cut_off(record, AtDeadline);
}

void install_once() {
    static bool installed = false;   // module bodies run under the GIL
    if (installed)
        return;
    own_tool_id(import_from("sys", "monitoring"));
    if (PySys_AddAuditHook(audit, nullptr) < 0)
        throw nb::python_error();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    at_interpreter_exit(cut_all);
    installed = true;
}

}  // namespace

nb::object make_marker() {
    install_once();
    return import_from("contextvars", "ContextVar")("vorn_core.logger.masking_exchange");
}

Exchange::Exchange(nb::handle marker)
    : marker_(nb::borrow(marker)), start_frame_(nb::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame()))) {
    count_decoded_bytes();
    nb::object outer = marker.attr("get")(nb::none());
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        id_ = ++state.last_id;
        if (PyLong_Check(outer.ptr())) {
            auto enclosing = state.exchanges.find(nb::cast<std::uint64_t>(outer));
            if (enclosing != state.exchanges.end())
                deadline = std::min(deadline, enclosing->second.deadline);
        }
        state.exchanges.emplace(id_, Record{deadline, pthread_self(), start_frame_.ptr(), No, {}});
    }
    try {
        token_ = marker.attr("set")(nb::int_(id_));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.exchanges.erase(id_);
        throw;
    }
    ++on_thread.exchanges;
    on_thread.marker = marker.ptr();
    on_thread.interpreter = PyInterpreterState_Get();
}

Exchange::~Exchange() {
    --on_thread.exchanges;
    std::vector<Socket> sockets;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.exchanges.find(id_);
        if (found != state.exchanges.end()) {
            sockets = std::move(found->second.sockets);
            state.exchanges.erase(found);
        }
    }
    // Out of the registry, so out of the watchdog's reach: safe to close.
    for (const Socket &socket : sockets)
        ::close(socket.copy);
    if (!has_thread_state()) {
        marker_.release();
        token_.release();
        start_frame_.release();
        return;
    }
    PyObject *reset = PyObject_CallMethod(marker_.ptr(), "reset", "O", token_.ptr());
    if (reset)
        Py_DECREF(reset);
    else
        PyErr_WriteUnraisable(marker_.ptr());
}

Cut Exchange::cut() const {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.exchanges.find(id_);
    return found == state.exchanges.end() ? No : found->second.cut;
}

bool under_way(nb::handle marker) {
    return on_thread.exchanges > 0 && !marker.attr("get")(nb::none()).is_none();
}

}  // namespace vorn::exchange_deadline
