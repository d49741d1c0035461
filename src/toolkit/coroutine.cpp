// The native coroutine object: what a coroutine function made with an
// AsyncImpl returns. It runs the body's steps, driving each awaited object
// through send, throw and close as a Python coroutine drives its awaits. What
// it holds can lead back to it (the task that runs it, a frame of the handler
// it awaits), so the garbage collector sees all of it, as it sees a Python
// coroutine's frame.
#include "toolkit/internal.h"

namespace vorn {
namespace {

struct CoroutineObject {
    PyObject_HEAD
    PyObject *iter;          // what is being awaited, or null
    PyObject *state;
    StepFn next;
    RecoverFn recover;
    Call *pending;           // bound call not yet started
    AsyncImpl start;
    bool finished;
    bool running;            // inside send, throw or close: a nested call is refused
};

PyTypeObject *coroutine_type = nullptr;
// A static type of the interpreter; never freed, safe to remember.
PyTypeObject *builtin_coroutine_type = nullptr;

CoroutineObject *as_coro(PyObject *o) { return reinterpret_cast<CoroutineObject *>(o); }

std::string text(PyObject *o) {
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(o, &size);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, size);
}

void finish(CoroutineObject *c) {
    c->finished = true;
    Py_CLEAR(c->iter);
    Py_CLEAR(c->state);
    Call *pending = c->pending;
    c->pending = nullptr;
    delete pending;
}

int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroutineObject *c = as_coro(self);
    Py_VISIT(c->iter);
    Py_VISIT(c->state);
    if (c->pending) {
        Py_VISIT(c->pending->function_.ptr());
        for (const nb::object &value : c->pending->values_)
            Py_VISIT(value.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int coroutine_clear(PyObject *self) {
    finish(as_coro(self));
    return 0;
}

void coroutine_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    finish(as_coro(self));
    PyTypeObject *tp = Py_TYPE(self);
    freefunc free_fn = (freefunc) PyType_GetSlot(tp, Py_tp_free);
    free_fn(self);
    Py_DECREF(tp);
}

PyObject *stop_with(PyObject *value) {
    // StopIteration(value), built as an instance so tuples stay one value.
    PyObject *exc = call_one(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!exc)
        return nullptr;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject *awaitable_iter(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp == builtin_coroutine_type || tp == coroutine_type)
        return Py_NewRef(obj);
    PyObject *meth = PyObject_GetAttrString(reinterpret_cast<PyObject *>(tp), "__await__");
    if (!meth) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "object %s can't be used in 'await' expression",
                     text(nb::type_name(nb::handle(reinterpret_cast<PyObject *>(tp))).ptr()).c_str());
        return nullptr;
    }
    PyObject *it = call_one(meth, obj);
    Py_DECREF(meth);
    return it;
}

// The body's step once the awaited object is done (r, result): `next` with
// its result or, when it raised, `recover` with the error. False, with the
// error set, when the body ends with an error.
bool step_after(StepFn next, RecoverFn recover, nb::handle state, PySendResult r, PyObject *result, Step &step) {
    try {
        if (r == PYGEN_RETURN) {
            step = next(state, nb::steal(result));
            return true;
        }
        if (!recover)
            return false;
        nb::python_error error;   // takes the raised error
        step = recover(state, error);
        return true;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        restore_cpp_error();
        return false;
    }
}

// Runs steps until one suspends (returns the yielded value) or the body ends.
PyObject *drive(CoroutineObject *c, Step step) {
    for (;;) {
        if (!step.awaitable.is_valid()) {
            finish(c);
            return stop_with(step.value.is_valid() ? step.value.release().ptr() : Py_NewRef(Py_None));
        }
        PyObject *result = nullptr;
        PySendResult r = PYGEN_ERROR;
        if (PyObject *it = awaitable_iter(step.awaitable.ptr())) {
            r = PyIter_Send(it, Py_None, &result);
            if (r == PYGEN_NEXT) {
                set_ref(&c->iter, it);
                set_ref(&c->state, step.state.release().ptr());
                c->next = step.next;
                c->recover = step.recover;
                return result;
            }
            Py_DECREF(it);
        }
        Step following;
        if (!step_after(step.next, step.recover, step.state, r, result, following)) {
            finish(c);
            return nullptr;
        }
        step = std::move(following);
    }
}

// Hands the outcome of the awaited iterator (r, result) to the body.
PyObject *resume(CoroutineObject *c, PySendResult r, PyObject *result) {
    if (r == PYGEN_NEXT)
        return result;
    Py_CLEAR(c->iter);
    nb::object state = nb::steal(c->state);
    c->state = nullptr;
    Step step;
    if (!step_after(c->next, c->recover, state, r, result, step)) {
        finish(c);
        return nullptr;
    }
    return drive(c, std::move(step));
}

PyObject *send_body(CoroutineObject *c, PyObject *value) {
    if (c->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (c->pending) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
        Call *call = c->pending;
        c->pending = nullptr;
        Step step;
        try {
            step = c->start(*call);
            delete call;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            delete call;
            finish(c);
            return restore_cpp_error();
        }
        return drive(c, std::move(step));
    }
    PyObject *result = nullptr;
    PySendResult r = PyIter_Send(c->iter, value, &result);
    return resume(c, r, result);
}


PyObject *throw_body(CoroutineObject *c, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    if (!c->finished && c->iter) {
        PyObject *throw_fn = PyObject_GetAttrString(c->iter, "throw");
        if (throw_fn) {
            PyObject *result = PyObject_Vectorcall(throw_fn, args, (size_t) nargs, nullptr);
            Py_DECREF(throw_fn);
            if (result)
                return result;
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject *exc = PyErr_GetRaisedException();
                PyObject *value = PyObject_GetAttrString(exc, "value");
                Py_DECREF(exc);
                if (!value) {
                    finish(c);
                    return nullptr;
                }
                return resume(c, PYGEN_RETURN, value);
            }
            return resume(c, PYGEN_ERROR, nullptr);
        }
        PyErr_Clear();
    }
    finish(c);
    PyObject *typ = args[0];
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, nargs > 1 ? args[1] : Py_None);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

PyObject *close_body(CoroutineObject *c) {
    if (!c->finished && c->iter) {
        PyObject *close_fn = PyObject_GetAttrString(c->iter, "close");
        if (close_fn) {
            PyObject *r = PyObject_CallNoArgs(close_fn);
            Py_DECREF(close_fn);
            if (!r) {
                finish(c);
                return nullptr;
            }
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
    }
    finish(c);
    Py_RETURN_NONE;
}

// Code run by a step (an awaitable's __await__, a user hook) may reach this
// very coroutine: going on would drive it from inside itself.
template <typename Body>
PyObject *guarded(PyObject *self, Body body) {
    NativeEntry entry;
    if (!entry.admitted())
        return nullptr;
    CoroutineObject *c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    c->running = true;
    PyObject *result = body(c);
    c->running = false;
    return result;
}

PyObject *coroutine_send(PyObject *self, PyObject *value) {
    return guarded(self, [&](CoroutineObject *c) { return send_body(c, value); });
}

PyObject *coroutine_iternext(PyObject *self) { return coroutine_send(self, Py_None); }

PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return guarded(self, [&](CoroutineObject *c) { return throw_body(c, args, nargs); });
}

PyObject *coroutine_close(PyObject *self, PyObject *) {
    return guarded(self, [&](CoroutineObject *c) { return close_body(c); });
}

PyObject *coroutine_await(PyObject *self) { return Py_NewRef(self); }

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) coroutine_throw, METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *new_coroutine(Call *pending, AsyncImpl start) {
    CoroutineObject *c = PyObject_GC_New(CoroutineObject, coroutine_type);
    if (!c) {
        delete pending;
        return nullptr;
    }
    c->iter = nullptr;
    c->state = nullptr;
    c->next = nullptr;
    c->recover = nullptr;
    c->pending = pending;
    c->start = start;
    c->finished = false;
    c->running = false;
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject *>(c);
}

void init_coroutine_type() {
    if (coroutine_type)
        return;
    PyType_Slot slots[] = {
        {Py_am_await, (void *) coroutine_await},
        {Py_tp_iter, (void *) PyObject_SelfIter},
        {Py_tp_iternext, (void *) coroutine_iternext},
        {Py_tp_traverse, (void *) coroutine_traverse},
        {Py_tp_clear, (void *) coroutine_clear},
        {Py_tp_dealloc, (void *) coroutine_dealloc},
        {Py_tp_methods, (void *) coroutine_methods},
        {0, nullptr},
    };
    coroutine_type = reinterpret_cast<PyTypeObject *>(
        type_from_slots("vorn_core.native_coroutine", sizeof(CoroutineObject),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots));
    if (!coroutine_type)
        throw nb::python_error();
    builtin_coroutine_type = reinterpret_cast<PyTypeObject *>(import_from("types", "CoroutineType").ptr());
}

}  // namespace vorn
