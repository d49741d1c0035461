// Threads at interpreter exit. While the interpreter finalizes, CPython ends
// a daemon thread that asks for the interpreter lock with pthread_exit, which
// unwinds its stack with no thread state: every C++ destructor and catch
// block on the way would run with Python gone from under it. So as few such
// threads as can be are inside the package then. Every native entry (a
// function's call, a coroutine's step) counts the threads inside; a step at
// exit turns later entries of other threads back with SystemExit, which ends
// a thread quietly, and waits (without the interpreter lock, for a bounded
// time) for those inside to leave. One still inside past the wait is most
// likely waiting in a call out (a query the server holds up), which parks a
// thread ended there rather than let its stack unwind.
#include "toolkit/internal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

// Outside the limited API the package builds for, yet part of CPython's C API
// with this signature since 3.4; the interpreter that loads the extension
// provides it.
extern "C" int PyGILState_Check(void);

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
// How long the exit step waits for the threads inside to leave: past it, a
// thread still blocked inside (a query the server never answers) is left as
// it is, and the exit goes on.
constexpr std::chrono::seconds exit_wait{2};

std::atomic<int> threads_inside{0};
std::atomic<bool> closing{false};
thread_local int depth = 0;        // native entries on this thread's stack
thread_local bool closer = false;  // the thread that runs the exit step

// Never destroyed: a thread may leave while the process exits.
struct Waiting {
    std::mutex mutex;
    std::condition_variable left;
    std::vector<void (*)()> hooks;   // written by module bodies, under the interpreter lock
};
Waiting &waiting = *new Waiting;

// Leaving the outermost entry while the exit step waits tells it so: it
// waits for the count to come down to its own entry, not to zero.
void leave() {
    if (--depth > 0)
        return;
    threads_inside.fetch_sub(1);
    if (!closing.load())
        return;
    { std::lock_guard<std::mutex> lock(waiting.mutex); }
    waiting.left.notify_all();
}

// The threads of a forked child are the forking thread alone.
void after_fork_in_child() {
    new (&waiting.mutex) std::mutex;
    new (&waiting.left) std::condition_variable;
    threads_inside.store(depth > 0 ? 1 : 0);
    closing.store(false);
    closer = false;
}

nb::object exit_step(Call &) {
    closer = true;
    closing.store(true);
    for (auto hook : waiting.hooks)
        hook();
    int own = depth > 0 ? 1 : 0;   // this step is itself a native call
    nb::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(waiting.mutex);
    waiting.left.wait_until(lock, Clock::now() + exit_wait, [&] { return threads_inside.load() <= own; });
    return nb::none();
}

bool turned_back() { return closing.load() && !closer; }

}  // namespace

NativeEntry::NativeEntry(bool turn_back) {
    if (depth++ == 0)
        threads_inside.fetch_add(1);
    admitted_ = !turn_back || !turned_back();
    if (!admitted_) {
        leave();
        PyErr_SetNone(PyExc_SystemExit);
    }
}

void turn_back_at_exit() {
    if (turned_back()) {
        PyErr_SetNone(PyExc_SystemExit);
        throw nb::python_error();
    }
}

NativeEntry::~NativeEntry() {
    if (admitted_)
        leave();
}

// A thread ends without a thread state only once the exit step has begun:
// until then the answer costs one load.
bool has_thread_state() { return !closing.load(std::memory_order_relaxed) || PyGILState_Check(); }

void at_interpreter_exit(void (*hook)()) { waiting.hooks.push_back(hook); }

namespace {

// The process is ending: its exit ends this thread too.
[[noreturn]] void park() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        pause();
}

}  // namespace

namespace detail {

PyObject *parking_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames, bool method) {
    try {
        return method ? PyObject_VectorcallMethod(callable, args, nargsf, kwnames)
                      : PyObject_Vectorcall(callable, args, nargsf, kwnames);
    } catch (abi::__forced_unwind &) {
        park();
    }
}

}  // namespace detail

nb::object call_out_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    try {
        return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    } catch (abi::__forced_unwind &) {
        park();
    }
}

void init_exit_step(nb::module_ root) {
    static bool installed = false;   // under the interpreter lock
    if (installed)
        return;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    nb::object step = Function("leave_before_exit", {}, exit_step)
                          .doc("Wait, at interpreter exit, for other threads to leave the package's native code.")
                          .returns(nb::none())
                          .make(root.attr("__name__"), root.attr("__dict__"), "leave_before_exit");
    import_from("atexit", "register")(step);
    installed = true;
}

}  // namespace vorn
