// What the toolkit's own files share with each other; module bodies use
// toolkit.h only.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn {

// Replaces a strong reference held in *slot, releasing the old one last.
inline void set_ref(PyObject **slot, PyObject *value) {
    PyObject *old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

inline PyObject *call_one(PyObject *callable, PyObject *arg) {
    PyObject *args[1] = {arg};
    return PyObject_Vectorcall(callable, args, 1, nullptr);
}

// Inside a catch block: the C++ exception in flight as the pending Python
// error (a Python error unchanged, anything else a RuntimeError); null.
PyObject *restore_cpp_error();

// A heap type from its slots.
PyObject *type_from_slots(const char *name, int basicsize, unsigned flags, PyType_Slot *slots);

// The awaitable that a coroutine function's call returns; it owns `pending`
// and starts `start` with it at the first send.
PyObject *new_coroutine(Call *pending, AsyncImpl start);

// One native entry (a function's call, a coroutine's step): while alive, the
// thread counts as inside the package. Once the interpreter exits, another
// thread than the exiting one is turned back (unless `turn_back` is false):
// not admitted, with SystemExit pending, and the entry must return at once.
class NativeEntry {
public:
    explicit NativeEntry(bool turn_back = true);
    ~NativeEntry();
    NativeEntry(const NativeEntry &) = delete;
    NativeEntry &operator=(const NativeEntry &) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

// Inside a function open at exit, once the call turns out to be for the
// package: SystemExit thrown where its entry would have turned it back.
void turn_back_at_exit();

// Made once, by the extension's initialisation, in this order.
void init_function_type();
void init_coroutine_type();
void init_root(nb::module_ root);
void init_exit_step(nb::module_ root);

}  // namespace vorn
