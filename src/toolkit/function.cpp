// The native function type: argument binding, the attributes callers read,
// and Function, the one description every native function is made from.
#include "toolkit/internal.h"

#include <cstring>

namespace vorn {
namespace {

// Built once per made function from a copy of the Function's parameters. n_positional is one past
// the last positional parameter; -1 means there is no *args or **kwargs.
struct Spec {
    std::vector<Param> params;
    nb::object return_annotation;
    Impl impl = nullptr;
    AsyncImpl async_impl = nullptr;
    // Number of positional parameters; positions of *args and **kwargs.
    size_t n_positional = 0;
    ptrdiff_t var_positional = -1;
    ptrdiff_t var_keyword = -1;
    bool open_at_exit = false;
};

// vectorcall sits right after the header because __vectorcalloffset__ exposes its offset.
// class_cell is the list that ClassBuilder::build fills with the class.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;   // built on first access
    PyObject *signature;     // built on first access
    PyObject *globals;
    PyObject *closure;
    PyObject *class_cell;
    Spec *spec;
};


PyTypeObject *function_type = nullptr;
// A static type of the interpreter; never freed, safe to remember.
PyTypeObject *method_type = nullptr;

FunctionObject *as_fn(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

// ------------------------------------------------------------- binding

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Fills call.values_ with one value per parameter, in parameter order: positional arguments first,
// surplus ones into *args, then keywords, then defaults. Returns false with a Python TypeError set
// when the arguments don't fit.
bool bind(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames, Call &call) {
    const Spec &spec = *f->spec;
    const auto &params = spec.params;
    size_t nargs = (size_t) PyVectorcall_NARGS(nargsf);
    // Error messages name the function through %U, so a successful call builds no text.
    call.function_ = nb::borrow(reinterpret_cast<PyObject *>(f));
    call.values_.assign(params.size(), nb::object());

    size_t npos = spec.n_positional;
    // The smaller of the given and accepted positional counts.
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; ++i)
        call.values_[i] = nb::borrow(args[i]);
    if (nargs > npos) {
        if (spec.var_positional < 0) {
            size_t required = 0;
            for (size_t i = 0; i < npos; ++i)
                if (!spec.params[i].default_value.is_valid())
                    ++required;
            // With defaults among the positionals the message gives a range: npos 3 with one
            // default and 5 arguments gives "takes from 2 to 3 positional arguments but 5 were
            // given".
            if (required < npos)
                PyErr_Format(PyExc_TypeError, "%U() takes from %zu to %zu positional arguments but %zu %s given",
                             f->qualname, required, npos, nargs, nargs == 1 ? "was" : "were");
            else
                PyErr_Format(PyExc_TypeError, "%U() takes %zu positional argument%s but %zu %s given",
                             f->qualname, npos, npos == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
            return false;
        }
        nb::tuple rest = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t) (nargs - npos)));
        for (size_t i = npos; i < nargs; ++i) {
            // PyTuple_SetItem steals a reference, so each argument is increfed first.
            Py_INCREF(args[i]);
            PyTuple_SetItem(rest.ptr(), (Py_ssize_t) (i - npos), args[i]);
        }
        call.values_[spec.var_positional] = rest;
    } else if (spec.var_positional >= 0) {
        // *args is an empty tuple when no surplus arguments are given.
        call.values_[spec.var_positional] = nb::steal(PyTuple_New(0));
    }

    nb::object extra;   // a dict only when the function takes **kwargs
    if (spec.var_keyword >= 0)
        extra = nb::dict();
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GetItem(kwnames, k);
            Py_ssize_t klen;
            const char *kname = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kname)
                return false;
            ptrdiff_t found = -1;
            // A linear search comparing UTF-8 bytes. Positional-only and variadic parameters are
            // skipped, so their names can't be passed as keywords; such a name goes into **kwargs
            // when there is one, and is otherwise an unexpected keyword.
            for (size_t i = 0; i < params.size(); ++i) {
                const Param &p = params[i];
                if (p.kind == Kind::PositionalOnly || p.kind == Kind::VarPositional ||
                    p.kind == Kind::VarKeyword)
                    continue;
                if (p.name.size() == (size_t) klen && std::memcmp(p.name.data(), kname, klen) == 0) {
                    found = (ptrdiff_t) i;
                    break;
                }
            }
            // Keyword values follow the positional ones in the vectorcall array.
            PyObject *value = args[nargs + k];
            if (found >= 0) {
                // Already filled, whether by a positional argument or by an earlier keyword.
                if (call.values_[found].is_valid()) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'",
                                 f->qualname, kname);
                    return false;
                }
                call.values_[found] = nb::borrow(value);
            } else if (spec.var_keyword >= 0) {
                if (PyDict_SetItem(extra.ptr(), key, value) < 0)
                    return false;
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%s'",
                             f->qualname, kname);
                return false;
            }
        }
    }
    if (spec.var_keyword >= 0)
        call.values_[spec.var_keyword] = extra;

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (call.values_[i].is_valid())
            continue;
        const Param &p = params[i];
        // The default is the same object on every call, not a copy.
        if (p.default_value.is_valid())
            call.values_[i] = p.default_value;
        else if (p.kind == Kind::KeywordOnly)
            missing_kw.push_back(p.name);
        else
            missing_pos.push_back(p.name);
    }
    // Only one group is reported, and missing positionals win: missing 'a' and 'b' gives "missing
    // 2 required positional arguments: 'a' and 'b'".
    if (!missing_pos.empty() || !missing_kw.empty()) {
        bool pos = !missing_pos.empty();
        const auto &names = pos ? missing_pos : missing_kw;
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", f->qualname,
                     names.size(), pos ? "positional" : "keyword-only", names.size() == 1 ? "" : "s",
                     quoted_list(names).c_str());
        return false;
    }
    return true;
}

// Functions marked open_at_exit pass false to NativeEntry. A coroutine function binds its
// arguments now, so binding errors are raised at call time, not at the first await.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_fn(self);
    NativeEntry entry(!f->spec->open_at_exit);
    if (!entry.admitted())
        return nullptr;
    if (!f->spec->async_impl) {
        // A plain call's bound arguments live on the stack: no allocation of its own.
        try {
            Call call;
            if (!bind(f, args, nargsf, kwnames, call))
                return nullptr;
            return f->spec->impl(call).release().ptr();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            return restore_cpp_error();
        }
    }
    // The bound call is owned here until new_coroutine takes it; new_coroutine deletes it itself
    // if it fails to allocate.
    Call *call = new Call();
    try {
        if (!bind(f, args, nargsf, kwnames, *call)) {
            delete call;
            return nullptr;
        }
        return new_coroutine(call, f->spec->async_impl);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        delete call;
        return restore_cpp_error();
    }
}

// ------------------------------------------------------------- function type slots

// Everything a function holds can lead back to it (a default or annotation
// naming an object that refers to the function, a module object set as its
// __module__): the collector sees it all.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_fn(self);
    Py_VISIT(f->module);
    if (f->spec) {
        for (const Param &p : f->spec->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->spec->return_annotation.ptr());
    }
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->class_cell);
    Py_VISIT(f->doc);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// __module__ is set to None instead of cleared, so its getter always has an object to return. Name
// and qualname stay until dealloc, so repr still works on a cleared function.
int function_clear(PyObject *self) {
    FunctionObject *f = as_fn(self);
    set_ref(&f->module, Py_NewRef(Py_None));
    if (f->spec) {
        for (Param &p : f->spec->params) {
            p.default_value = nb::object();
            p.annotation = nb::object();
        }
        f->spec->return_annotation = nb::object();
    }
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->class_cell);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject *self) {
    FunctionObject *f = as_fn(self);
    // Untracked first, so the collector never visits a half-freed object; weak references are
    // cleared before any field is dropped.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    delete f->spec;
    f->spec = nullptr;
    PyTypeObject *tp = Py_TYPE(self);
    freefunc free_fn = (freefunc) PyType_GetSlot(tp, Py_tp_free);
    free_fn(self);
    Py_DECREF(tp);
}

// Reading the function from a class gives the function itself; reading it from an instance gives a
// types.MethodType binding that instance.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    PyObject *args[2] = {self, obj};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(method_type), args, 2, nullptr);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_fn(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_fn(self)->qualname); }
PyObject *get_module(PyObject *self, void *) { return Py_NewRef(as_fn(self)->module); }
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(as_fn(self)->doc); }

// Deleting the attribute (value null) or setting a non-string is a TypeError.
int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    set_ref(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *v, void *) { return set_text(&as_fn(self)->name, v, "__name__"); }
int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_text(&as_fn(self)->qualname, v, "__qualname__");
}
// Deleting __module__ or __doc__ stores None.
int set_module(PyObject *self, PyObject *v, void *) {
    set_ref(&as_fn(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
int set_doc(PyObject *self, PyObject *v, void *) {
    set_ref(&as_fn(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}

// Built once from the annotated parameters plus "return", then cached, so changes made to the
// returned dict persist. Nothing is cached when building fails.
PyObject *get_annotations(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    if (!f->annotations) {
        PyObject *d = PyDict_New();
        if (!d)
            return nullptr;
        for (const Param &p : f->spec->params)
            if (p.annotation.is_valid() && PyDict_SetItemString(d, p.name.c_str(), p.annotation.ptr()) < 0) {
                Py_DECREF(d);
                return nullptr;
            }
        if (f->spec->return_annotation.is_valid() &&
            PyDict_SetItemString(d, "return", f->spec->return_annotation.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
        f->annotations = d;
    }
    return Py_NewRef(f->annotations);
}
// Deleting gives a new empty dict.
int set_annotations(PyObject *self, PyObject *v, void *) {
    set_ref(&as_fn(self)->annotations, v ? Py_NewRef(v) : PyDict_New());
    return 0;
}

// While __wrapped__ is in __dict__ and no signature is set, the AttributeError makes
// inspect.signature follow __wrapped__. Otherwise the signature is built from the Spec on first
// access and cached.
PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    if (!f->signature && f->dict) {
        // A wrapper made with functools.wraps shows the wrapped callable's
        // signature, as a Python wrapper does, until one is set explicitly.
        PyObject *wrapped = PyDict_GetItemString(f->dict, "__wrapped__");
        if (wrapped) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return nullptr;
        }
    }
    if (!f->signature) {
        try {
            f->signature = make_signature(f->spec->params, f->spec->return_annotation).release().ptr();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            return restore_cpp_error();
        }
    }
    return Py_NewRef(f->signature);
}
int set_signature(PyObject *self, PyObject *v, void *) {
    // Deleting drops the cached signature, so the next read builds it again.
    set_ref(&as_fn(self)->signature, v ? Py_NewRef(v) : nullptr);
    return 0;
}

PyObject *get_globals(PyObject *self, void *) {
    FunctionObject *f = as_fn(self);
    return Py_NewRef(f->globals ? f->globals : Py_None);
}

// Pickle treats a string from __reduce__ as a global name, so the function pickles by reference,
// found through __module__ and this qualname.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_fn(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};


}  // namespace

// Must be called inside a catch handler, since it rethrows the current exception. A python_error
// is restored as it is; a std::exception becomes a RuntimeError carrying what(). Always returns
// null.
PyObject *restore_cpp_error() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *type_from_slots(const char *name, int basicsize, unsigned flags, PyType_Slot *slots) {
    PyType_Spec spec{name, basicsize, 0, flags, slots};
    return PyType_FromSpec(&spec);
}

// A closure that is not a tuple is returned whole, whatever i is.
nb::handle Call::closure(size_t i) const {
    PyObject *c = as_fn(function_.ptr())->closure;
    if (!c || !PyTuple_Check(c))
        return c;
    return PyTuple_GetItem(c, (Py_ssize_t) i);
}

// The class that build put into the cell, or an invalid handle before the class exists or when the
// function has no cell.
nb::handle Call::defining_class() const {
    PyObject *cell = as_fn(function_.ptr())->class_cell;
    if (!cell || !PyList_Check(cell) || PyList_Size(cell) < 1)
        return nb::handle();
    return PyList_GetItem(cell, 0);
}

// A missing name, or no globals at all, is a NameError; PyDict_GetItemString hides any error
// raised during the lookup.
nb::object module_global(nb::handle globals, const char *name) {
    PyObject *value = globals.is_valid() ? PyDict_GetItemString(globals.ptr(), name) : nullptr;
    if (!value)
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(value);
}

nb::handle Call::globals() const { return as_fn(function_.ptr())->globals; }

nb::object module_global(const Call &call, const char *name) { return module_global(call.globals(), name); }

// Interned on first use and cached for later lookups.
PyObject *GlobalName::name() {
    if (!name_ && !(name_ = PyUnicode_InternFromString(text_)))
        throw nb::python_error();
    return name_;
}

nb::object module_global(nb::handle globals, GlobalName &name) {
    // Unlike the string form, an error raised while looking up the name is passed on.
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), name.name());
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        raise(PyExc_NameError, std::string("name '") + name.text() + "' is not defined");
    }
    return nb::borrow(value);
}

nb::object module_global(const Call &call, GlobalName &name) { return module_global(call.globals(), name); }

// A record is a tuple stored in globals under the memo's name: the key items, then values_ values.
// Key items are compared by identity, so an equal but distinct object misses. With a two-item key
// and one value the tuple has length 3 and the values start at index 2. Any mismatch returns an
// empty Found.
GlobalMemo::Found GlobalMemo::find(nb::handle globals, std::initializer_list<nb::handle> key) {
    Found found;
    nb::object record = dict_get(globals, name_.name());
    if (!record.is_valid() || !PyTuple_CheckExact(record.ptr()) ||
        PyTuple_Size(record.ptr()) != (Py_ssize_t) (key.size() + values_))
        return found;
    Py_ssize_t i = 0;
    for (nb::handle part : key)
        if (PyTuple_GetItem(record.ptr(), i++) != part.ptr())
            return found;
    found.record_ = std::move(record);
    found.first_ = key.size();
    return found;
}

void GlobalMemo::keep(nb::handle globals, std::initializer_list<nb::handle> key,
                      std::initializer_list<nb::handle> values) {
    // The number of values must equal the count the memo was declared with; the new record
    // replaces any old one.
    if (values.size() != values_)
        raise(PyExc_SystemError, std::string("the memo '") + text() + "' keeps another number of values");
    nb::object record = checked(PyTuple_New((Py_ssize_t) (key.size() + values.size())));
    Py_ssize_t i = 0;
    for (std::initializer_list<nb::handle> part : {key, values})
        for (nb::handle item : part)
            PyTuple_SetItem(record.ptr(), i++, nb::borrow(item).release().ptr());
    set_item(globals, name_.name(), record);
}

void init_function_type() {
    // Repeated calls reuse the type made the first time.
    if (function_type)
        return;
    PyType_Slot fslots[] = {
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) function_descr_get},
        {Py_tp_repr, (void *) function_repr},
        {Py_tp_traverse, (void *) function_traverse},
        {Py_tp_clear, (void *) function_clear},
        {Py_tp_dealloc, (void *) function_dealloc},
        {Py_tp_getset, (void *) function_getset},
        {Py_tp_members, (void *) function_members},
        {Py_tp_methods, (void *) function_methods},
        {0, nullptr},
    };
    // The method-descriptor flag lets the interpreter call obj.f(...) as f(obj, ...) without
    // building a bound method.
    function_type = reinterpret_cast<PyTypeObject *>(
        type_from_slots("vorn_core.native_function", sizeof(FunctionObject),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        fslots));
    if (!function_type)
        throw nb::python_error();

    method_type = reinterpret_cast<PyTypeObject *>(import_from("types", "MethodType").ptr());
}

Function::Function(const char *name, std::vector<Param> params, Impl impl)
    : name_(name), params_(std::move(params)), impl_(impl) {}

Function::Function(const char *name, std::vector<Param> params, AsyncImpl impl)
    : name_(name), params_(std::move(params)), async_impl_(impl) {}

Function &Function::doc(const char *text) {
    // A null text leaves the doc invalid, which make turns into None.
    doc_ = text ? nb::object(nb::str(text)) : nb::object();
    return *this;
}

Function &Function::doc(const std::string &text) {
    doc_ = nb::str(text.c_str(), text.size());
    return *this;
}

Function &Function::doc_from(nb::handle interface) {
    // The doc is converted with str(), so a missing docstring becomes the text "None".
    doc_ = nb::str(interface.attr(name_.c_str()).attr("__doc__"));
    return *this;
}

Function &Function::returns(nb::handle annotation) {
    returns_ = nb::borrow(annotation);
    return *this;
}

Function &Function::closure(nb::object value) {
    closure_ = std::move(value);
    return *this;
}

Function &Function::open_at_exit() {
    open_at_exit_ = true;
    return *this;
}

// Each call makes a new object with its own copy of the parameters. Parameters (a, b, *args, c,
// **kw) give n_positional 2, var_positional 2 and var_keyword 4. An async function is marked with
// inspect.markcoroutinefunction so inspect reports it as a coroutine function.
nb::object Function::make(nb::handle module_name, nb::handle globals, const std::string &qualname,
                          nb::handle class_cell) const {
    nb::object name = nb::str(name_.c_str(), name_.size());
    nb::object qual = nb::str(qualname.c_str(), qualname.size());
    FunctionObject *f = PyObject_GC_New(FunctionObject, function_type);
    if (!f)
        throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->doc = Py_NewRef(doc_.is_valid() ? doc_.ptr() : Py_None);
    f->annotations = nullptr;
    f->signature = nullptr;
    f->module = Py_NewRef(module_name.is_valid() ? module_name.ptr() : Py_None);
    // Globals that are missing or None are stored as null: __globals__ then reads None, and
    // module_global raises NameError.
    f->globals = globals.is_valid() && !globals.is_none() ? Py_NewRef(globals.ptr()) : nullptr;
    f->closure = closure_.is_valid() ? Py_NewRef(closure_.ptr()) : nullptr;
    f->class_cell = class_cell.is_valid() ? Py_NewRef(class_cell.ptr()) : nullptr;
    Spec *spec = new Spec();
    spec->params = params_;
    spec->return_annotation = returns_;
    spec->impl = impl_;
    spec->async_impl = async_impl_;
    spec->open_at_exit = open_at_exit_;
    for (size_t i = 0; i < spec->params.size(); ++i) {
        Kind k = spec->params[i].kind;
        if (k == Kind::PositionalOnly || k == Kind::PositionalOrKeyword)
            spec->n_positional = i + 1;
        else if (k == Kind::VarPositional)
            spec->var_positional = (ptrdiff_t) i;
        else if (k == Kind::VarKeyword)
            spec->var_keyword = (ptrdiff_t) i;
    }
    f->spec = spec;
    // Tracked only once every field is set, since function_traverse reads them all.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    if (async_impl_)
        nb::module_::import_("inspect").attr("markcoroutinefunction")(result);
    return result;
}

nb::object Function::make(nb::handle module) const {
    // The qualname is just the name, and there is no class cell.
    return make(module.attr("__name__"), module.attr("__dict__"), name_);
}

nb::object Function::define(nb::handle module) const {
    nb::object fn = make(module);
    module.attr(name_.c_str()) = fn;
    return fn;
}

nb::object Function::nested(nb::handle maker) const {
    // The qualname places the function inside the maker: maker "build" and name "inner" give
    // "build.<locals>.inner". Module and globals are the maker's.
    std::string qualname = nb::cast<std::string>(maker.attr("__qualname__")) + ".<locals>." + name_;
    return make(maker.attr("__module__"), maker.attr("__globals__"), qualname);
}

namespace {
// The closure holds the names of the parameters after self.
nb::object keep_arguments(Call &call) {
    // call[0] is self; each following argument becomes the attribute named in the same position.
    size_t i = 1;
    for (nb::handle name : call.closure(0))
        call[0].attr(name) = call[i++];
    return nb::none();
}
}  // namespace

// Makes an __init__(self, ...) that stores each argument as a same-named attribute and returns
// None. The names are wrapped in an outer tuple so that closure(0) yields them.
Function keeping_init(std::vector<Param> params) {
    nb::list names;
    for (const Param &param : params)
        names.append(nb::str(param.name.c_str(), param.name.size()));
    params.insert(params.begin(), arg("self"));
    return Function("__init__", std::move(params), keep_arguments).closure(nb::make_tuple(nb::tuple(names)));
}

bool runs(nb::handle fn, Impl impl) {
    // True only for this native function type when it was made with exactly this implementation.
    return function_type && Py_TYPE(fn.ptr()) == function_type && as_fn(fn.ptr())->spec->impl == impl;
}

}  // namespace vorn
