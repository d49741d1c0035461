// The one toolkit through which the package makes real Python objects from C++.
// Sections, in order: modules (and the files of the package directory),
// functions (one Function description, three uses), classes (ClassBuilder),
// types (the builtin classes and annotations), signatures, errors, logging,
// objects (attributes, type tests, calls), containers (dicts and lists read in
// place) and text. The README's architecture section says which module file
// shows each kind of object best.
//
// Each operation has one spelling, here and in every module file:
//   - toolkit names are written bare: a module file says `using namespace
//     vorn;` once, after its includes; shared code lives in `namespace
//     vorn::idea`, which sees them already, and names another idea's code
//     from there (`plain_rules::Rule`, `sqlalchemy_storage::id_column`);
//   - nanobind's own operator wherever it has one: `a.equal(b)`,
//     `a.not_equal(b)`, `a < b` (the truth of a comparison), `a + b`,
//     `nb::len(x)`, `x[nb::slice(...)]`, `nb::isinstance(x, cls)` (with
//     `is_dict` and `is_list` below as its quick form for dict and list),
//     `nb::issubclass(cls, base)`, `nb::none()`; `nb::isinstance<nb::bytes>(x)`
//     only as the C API's own type test, before x is read in place;
//   - `eq(a, b)` when the object that `a == b` gives is wanted rather than
//     its truth; `str(x)` for the text of str(x), `utf8(text)` for the bytes
//     of a str;
//   - annotations through the vocabulary of the types section (`optional`,
//     `subscript`, ...), never a typing object indexed by hand.
// The raw C API stays only where a path every request runs needs its speed
// (the JSON engine, masking's quick tests), and says so where it is used.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cxxabi.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nb = nanobind;

namespace vorn {

// ---------------------------------------------------------------- modules

using ModuleBody = void (*)(nb::module_ module);

struct ModuleRegistrar {
    enum Delegate { delegate };
    ModuleRegistrar(const char *name, const char *doc, bool package, ModuleBody body);
    ModuleRegistrar(const char *name, Delegate, ModuleBody body);
};

// Defines the native body of one module of the package tree. The body runs
// when the module is first imported; `m` is the new module object.
#define VORN_MODULE_IMPL(ID, NAME, PACKAGE, DOC)                               \
    static void vorn_body_##ID(nb::module_ m);                                 \
    static ::vorn::ModuleRegistrar vorn_registrar_##ID{NAME, DOC, PACKAGE,     \
                                                       vorn_body_##ID};        \
    static void vorn_body_##ID([[maybe_unused]] nb::module_ m)
#define VORN_MODULE(ID, NAME, DOC) VORN_MODULE_IMPL(ID, NAME, false, DOC)
#define VORN_PACKAGE(ID, NAME, DOC) VORN_MODULE_IMPL(ID, NAME, true, DOC)

// Files in the package directory. Packages are always native (the directory
// holds no __init__.py); a native module's __file__ names its place in the
// package directory (`<dir>/http/router`, a package `<dir>/http/__init__`)
// although no file stands there, so `Path(__file__).parent` is the directory
// of its package, as for a module written in Python. The directory holds only
// data and delegate files: real Python source where the interpreter demands
// it, each a thin delegate to a native body registered here:
//
//     # vorn_core/a/b/c.py
//     """Docstring of the module."""
//     from vorn_core import _native_body
//     _native_body(__name__, "vorn_core.a.b.c")
//     # ...only what must be Python source, e.g. a generator function
//     # whose body is `yield from _open()` with `_open` made by the body.
//
// VORN_DELEGATE registers that body: it runs in the file's own module (its
// __name__ may differ from NAME, as for a file imported by its bare stem), and
// the importer never serves NAME by itself, so importing NAME finds the file.
// A native body imports a delegate file like any module: import_from(NAME, ...).
#define VORN_DELEGATE(ID, NAME)                                                \
    static void vorn_body_##ID(nb::module_ m);                                 \
    static ::vorn::ModuleRegistrar vorn_registrar_##ID{                        \
        NAME, ::vorn::ModuleRegistrar::delegate, vorn_body_##ID};              \
    static void vorn_body_##ID([[maybe_unused]] nb::module_ m)

// `from <module> import <name>` through the ordinary import system.
nb::object import_from(const char *module, const char *name);
nb::module_ import(const char *module);
// `from <module> import <names...>` binding each name in `target` (a module
// body's globals, as the Python statement does).
void import_into(nb::handle target, const char *module, std::initializer_list<const char *> names);
// Sets `__all__` to a new list of the given names.
void set_all(nb::handle module, std::initializer_list<const char *> names);
// Shared code that reads names from its caller's module globals lists them in
// one constant; the caller's body passes that list here after its imports, so
// a body that lacks one fails as it loads (NameError), not at its first call.
void require_globals(nb::handle module, std::initializer_list<const char *> names);

// ---------------------------------------------------------------- functions

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    nb::object default_value;   // invalid handle: no default
    nb::object annotation;      // invalid handle: not annotated
};

Param arg(const char *name, nb::handle annotation = nb::handle());
Param arg_default(const char *name, nb::handle default_value, nb::handle annotation = nb::handle());
Param kwonly(const char *name, nb::handle annotation = nb::handle());
Param kwonly_default(const char *name, nb::handle default_value, nb::handle annotation = nb::handle());
Param varargs(const char *name = "args", nb::handle annotation = nb::handle());
Param varkw(const char *name = "kwargs", nb::handle annotation = nb::handle());

// The arguments of one call, bound to the declared parameters. A *args
// parameter holds a tuple, a **kwargs parameter a dict.
class Call {
public:
    nb::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    nb::handle function() const { return function_; }
    // The globals of the module that defines the function.
    nb::handle globals() const;
    // i-th item of the closure tuple given when the function was made.
    nb::handle closure(size_t i) const;
    // The class whose ClassBuilder made this function (the `__class__` cell of
    // a Python method), or an invalid handle for other functions.
    nb::handle defining_class() const;

    // Strong: the pending call of a coroutine may outlive the function object
    // that made it (`fn()` on a temporary, awaited later).
    nb::object function_;
    std::vector<nb::object> values_;
};

using Impl = nb::object (*)(Call &call);

// A step of a native coroutine: either finished with a value, or waiting on
// an awaitable whose result is handed to `next` together with `state`. When
// the awaitable raises instead, `recover` (if set) gets `state` and the error,
// as an `except` around the await would: it returns the step to go on with,
// or throws (the error itself to let it pass unchanged).
struct Step;
using StepFn = Step (*)(nb::handle state, nb::handle result);
using RecoverFn = Step (*)(nb::handle state, nb::python_error &error);
struct Step {
    nb::object value;
    nb::object awaitable;
    StepFn next = nullptr;
    nb::object state;
    RecoverFn recover = nullptr;
};
inline Step done(nb::object value) { return Step{std::move(value), {}, nullptr, {}}; }
inline Step await_then(nb::object awaitable, StepFn next, nb::object state, RecoverFn recover = nullptr) {
    return Step{{}, std::move(awaitable), next, std::move(state), recover};
}
using AsyncImpl = Step (*)(Call &call);

// One description of a function: name, parameters, body (a plain Impl, or an
// AsyncImpl for a coroutine function), doc, return annotation and closure.
// The object made from it is callable, binds as a method (non-data
// descriptor), carries a __dict__ and has __name__, __qualname__, __module__,
// __doc__, __annotations__, __signature__ and __globals__. A coroutine
// function is one for inspect, asyncio and FastAPI: calling it returns an
// awaitable coroutine object. Three uses, one description:
//
//     Function("to_dict", {arg("obj", Any)}, to_dict).doc("...").returns(Any).define(m);
//     ClassBuilder(m, "Router").def(Function("get_routes", {arg("self")}, get_routes));
//     return Function("decorator", {arg("handler")}, apply).closure(nb::make_tuple(...))
//                .nested(call.function());
class Function {
public:
    Function(const char *name, std::vector<Param> params, Impl impl);
    Function(const char *name, std::vector<Param> params, AsyncImpl impl);
    Function &doc(const char *text);        // nullptr: __doc__ is None
    Function &doc(const std::string &text);
    // The text of the docstring of the member of the same name in
    // `interface`: an implementation documented as the interface it fulfils.
    Function &doc_from(nb::handle interface);
    Function &returns(nb::handle annotation);
    // Any object, reachable through Call::closure (a tuple: item by item).
    Function &closure(nb::object value);
    // Not turned back when the interpreter exits (see "threads at exit"): for
    // a function that callers outside the package reach on every call of
    // theirs, whose body answers at once when the call is not for the package.
    Function &open_at_exit();

    // A module function: __module__ and __globals__ are the module's; bound
    // in the module under its name. make(module): the same, not bound (for a
    // body that binds it later, in the order a reader meets the names).
    nb::object define(nb::handle module) const;
    nb::object make(nb::handle module) const;
    // A function made while `maker` runs (the Call's function(), or any
    // function object): __qualname__ is maker's + ".<locals>." + name;
    // __module__ and __globals__ are maker's.
    nb::object nested(nb::handle maker) const;
    // A class member: see ClassBuilder::def.

    // The function object with the given module name, globals (a dict, or
    // None) and qualified name; `class_cell` is a list that receives the
    // defining class (Call::defining_class).
    nb::object make(nb::handle module_name, nb::handle globals, const std::string &qualname,
                    nb::handle class_cell = nb::handle()) const;

    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::vector<Param> params_;
    Impl impl_ = nullptr;
    AsyncImpl async_impl_ = nullptr;
    nb::object doc_, returns_, closure_;
    bool open_at_exit_ = false;
};

// Whether `fn` is a native function whose body is `impl`, not a callable a
// host put in its place.
bool runs(nb::handle fn, Impl impl);

// `__init__(self, <params>)` whose body only keeps each argument as the
// attribute of its parameter's name, in the parameters' order.
Function keeping_init(std::vector<Param> params);

// ---------------------------------------------------------------- classes

// How ClassBuilder::def places a function in the class. Combine with |:
// As::Abstract | As::Class is an abstract class method.
enum class As : unsigned { Method = 0, Static = 1, Class = 2, Abstract = 4, Property = 8 };
inline As operator|(As a, As b) { return As((unsigned) a | (unsigned) b); }
inline bool has(As set, As flag) { return ((unsigned) set & (unsigned) flag) != 0; }

// Builds a class the way a class statement does: resolves bases (generic
// aliases included), lets the metaclass prepare the namespace, fills it in
// the given order, calls the metaclass with `kwds`, then applies the class
// decorators. Fields, columns and members read as a table:
//
//     ClassBuilder(m, "User", Base)
//         .attr("__tablename__", nb::str("users"))
//         .field("id", mapped(py::int_), mapped_column(Integer(), "primary_key"_a = true))
//         .field("email", mapped(py::str), mapped_column(String(255)))
//         .def(Function("check", {arg("self")}, check), As::Abstract)
//         .build();
class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char *name, nb::handle bases = nb::handle(),
                 const char *qualname = nullptr);
    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, nb::handle value);
    // `name: annotation = value` (value invalid: `name: annotation` only):
    // a pydantic field, a dataclass field, a declarative column.
    ClassBuilder &field(const char *name, nb::handle annotation, nb::handle value = nb::handle());
    // A member made from `fn`: __qualname__ is Class.name, its Call knows the
    // class (Call::defining_class, super_of) and `how` wraps it (abstractmethod
    // innermost, then staticmethod, classmethod or property).
    ClassBuilder &def(const Function &fn, As how = As::Method);
    // A keyword of the class statement (`class C(Base, metaclass=M, k=v)`).
    ClassBuilder &kwarg(const char *name, nb::handle value);
    // A class decorator. Decorators apply in the order given: the first given
    // is the one a class statement writes last (nearest to `class`).
    ClassBuilder &decorate(nb::handle decorator);
    // Creates the class, applies the decorators, binds the result in the
    // module under its name (unless told not to) and returns it.
    nb::object build(bool bind_in_module = true);

private:
    nb::handle module_;
    std::string name_, qualname_;
    nb::object bases_;
    std::vector<std::pair<std::string, nb::object>> items_;
    nb::dict annotations_;
    nb::dict kwds_;
    std::vector<nb::object> decorators_;
    const char *doc_ = nullptr;
    nb::list class_cell_;   // receives the class in build(); see Call::defining_class
};

// `super()` inside a native method: super(C, self), where C is the class a
// `__class__` cell would name: the class whose ClassBuilder made the function,
// else the class whose own namespace holds it along the MRO of self (of self
// itself when it is a class, as in `__new__` and class methods).
nb::object super_of(Call &call, nb::handle self);

// ---------------------------------------------------------------- types

// The interpreter's own classes (static types: never freed), for annotations,
// isinstance tests and calls: py::str, py::int_, py::dict, ...
namespace py {
inline nb::handle builtin(PyTypeObject &type) { return nb::handle(reinterpret_cast<PyObject *>(&type)); }
inline const nb::handle object = builtin(PyBaseObject_Type), type = builtin(PyType_Type);
inline const nb::handle str = builtin(PyUnicode_Type), bytes = builtin(PyBytes_Type);
inline const nb::handle int_ = builtin(PyLong_Type), float_ = builtin(PyFloat_Type), bool_ = builtin(PyBool_Type);
inline const nb::handle list = builtin(PyList_Type), tuple = builtin(PyTuple_Type), dict = builtin(PyDict_Type);
inline const nb::handle set = builtin(PySet_Type), frozenset = builtin(PyFrozenSet_Type);
inline const nb::handle bytearray = builtin(PyByteArray_Type);
inline const nb::handle none_type = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(Py_None)));
}  // namespace py

// Annotations, as a module written in Python spells them.
nb::object optional(nb::handle type);          // typing.Optional[X]
nb::object or_none(nb::handle type);           // X | None
nb::object union_of(std::initializer_list<nb::handle> types);   // X | Y | ...
nb::object callable_of(std::initializer_list<nb::handle> params, nb::handle result);  // Callable[[A, B], R]
nb::object callable_of(nb::handle result);     // Callable[..., R]
nb::object annotated(nb::handle type, std::initializer_list<nb::handle> metadata);  // Annotated[X, m...]
nb::object mapped(nb::handle type);            // sqlalchemy.orm.Mapped[X]
// generic[args...] (one argument: generic[arg]). A generic pydantic model is
// parameterised as a function body would, even when the innermost Python
// frame is module-level code: the concrete class keeps the generic's module
// and is bound in no module.
nb::object subscript(nb::handle generic, std::initializer_list<nb::handle> args);

// ---------------------------------------------------------------- signatures

// inspect.Signature built from parameter descriptions.
nb::object make_signature(const std::vector<Param> &params, nb::handle return_annotation);

// ---------------------------------------------------------------- errors

// Raise `type(message)` with `cause` as its __cause__ (raise X from cause).
[[noreturn]] void raise_from(nb::handle exc_type, const std::string &message, nb::handle cause);
// Raise an exception object already built, with `cause` as its __cause__ when valid.
[[noreturn]] void raise_instance(nb::object exc, nb::handle cause = nb::handle());
[[noreturn]] void raise(nb::handle exc_type, const std::string &message);
[[noreturn]] void raise_type_error(const std::string &message);
[[noreturn]] void raise_value_error(const std::string &message);

// A body's import of a library that one of the package's optional extras
// brings (or, with `library` set, any call that may import that library):
//     needs_extra("redis", [&] { import_into(m, "redis", {...}); });
// A missing library fails the import as before, with the same error type,
// `name` and `path` (a host's `except ImportError` still works), and the
// message names the extra to install: "No module named 'redis'; install
// vorn_core[redis]". The original error is its cause. With `library`, only
// an import error of that library (or a module inside it) is renamed.
[[noreturn]] void raise_missing_extra(nb::python_error &error, const char *extra);
bool is_import_error_of(nb::python_error &error, const char *library);
template <typename Body> auto needs_extra(const char *extra, Body &&body, const char *library = nullptr) {
    try {
        return body();
    } catch (nb::python_error &error) {
        if (!is_import_error_of(error, library))
            throw;
        raise_missing_extra(error, extra);
    }
}

// Walks over user data recurse once per level of nesting, and a thread's
// stack is all they have: helpers marked so stay out of the recursive
// functions that call them, so that a level costs only the small frames on
// the way down.
#if defined(_MSC_VER)
#define VORN_NOT_INLINED __declspec(noinline)
#else
#define VORN_NOT_INLINED __attribute__((noinline))
#endif

// A test that almost never holds, on a path every call runs (an audit hook
// that every audited event of the process reaches).
#if defined(__GNUC__)
#define VORN_UNLIKELY(test) __builtin_expect(!!(test), 0)
#else
#define VORN_UNLIKELY(test) (test)
#endif

// Py_EnterRecursiveCall / Py_LeaveRecursiveCall as a scope.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// While alive, `error` is the exception being handled, as inside its except
// block: sys.exc_info() reads it, and an error raised meanwhile gets it as
// its __context__. The one handled before comes back when the scope ends.
class HandlingScope {
public:
    explicit HandlingScope(nb::handle error);
    ~HandlingScope();
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    nb::object previous_;
};

// `body()` run with `error` as the exception being handled.
template <typename Body> auto while_handling(nb::handle error, Body &&body) {
    HandlingScope scope(error);
    return body();
}

// ---------------------------------------------------------------- threads at exit

// While the interpreter finalizes, CPython 3.12 and 3.13 end a daemon thread
// that asks for the interpreter lock with pthread_exit: its stack unwinds
// (abi::__forced_unwind) with no thread state, and a destructor that frees a
// Python object on the way crashes the process. The toolkit narrows when
// that can happen in the package's frames; it does not rule it out. An exit
// step turns later entries of other threads back and waits, for a bounded
// time, for the threads inside to leave; a thread still inside past the wait
// and ended inside a call_out stays parked there. A thread ended anywhere
// else in the package still unwinds through its frames: one blocked past the
// wait in host code that the package calls plainly, or one woken just before
// the interpreter finalizes and stopped on its way out. For module code:
//   - a call that may wait (a query, a server's reply) goes through call_out;
//   - a `catch (...)` that calls Python first lets the unwind pass:
//         catch (abi::__forced_unwind &) { throw; }   (from <cxxabi.h>)
//   - a destructor that gives Python state back tests has_thread_state()
//     first, and without one leaves the Python objects it holds as they are.
bool has_thread_state();
// `hook` (C++ only, no Python) runs when the interpreter begins to exit,
// before the toolkit waits for other threads to leave native code: a module
// that holds threads up (a network exchange) lets them go. Registered by a
// module body, once.
void at_interpreter_exit(void (*hook)());

namespace detail {
// The one frame between a call out and its caller: a thread ended inside the
// call stops here for good, blocking every signal, and its stack never
// unwinds into the caller (glibc aborts when a handler of the unwind ends,
// and this one never does). `method`: `callable` is a method's name and
// args[0] its object.
PyObject *parking_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames, bool method);

template <typename T> constexpr bool is_keyword = nb::detail::arg_traits<std::decay_t<T>>::has_default;
template <typename T> constexpr bool is_method = std::is_same_v<std::decay_t<T>, nb::detail::accessor<nb::detail::str_attr>>;
}  // namespace detail

// `callee(args...)`, for a call that may wait past the exit's wait: a
// query and its commit, a cache's round trip, a hash that runs for long, a
// server's reply. A thread that the interpreter ends inside the call (the
// answer came while it finalizes) is parked there for good, as CPython 3.14
// parks it, so none of the caller's destructors run without a thread state.
// Written as the plain call is, and as cheap: `call_out(cursor.attr("execute"),
// sql, params)` calls the method without making a bound method, the
// arguments pass as borrowed pointers, keywords come last as
// `"name"_a = value`.
template <typename Callee, typename... Args> nb::object call_out(Callee &&callee, Args &&...args) {
    constexpr size_t count = sizeof...(Args), keywords = (size_t(0) + ... + size_t(detail::is_keyword<Args>));
    constexpr bool method = detail::is_method<Callee>;
    constexpr bool keywords_last = [] {
        bool seen = false, last = true;
        ((seen = seen || detail::is_keyword<Args>, last = last && (!seen || detail::is_keyword<Args>)), ...);
        return last;
    }();
    static_assert(keywords_last, "call_out: keywords come after the positional arguments");
    static_assert(((std::is_base_of_v<nb::handle, std::decay_t<Args>> || detail::is_keyword<Args>) && ...),
                  "call_out: pass Python objects (handles) or keywords");

    // stack[0]: the slot the vectorcall protocol may write; then a method's object.
    PyObject *stack[count + 2];
    PyObject *names = nullptr, *target;
    bool owned_name = false;
    size_t i = 1;
    if constexpr (method) {
        target = callee.key(owned_name);
        if (!target)
            throw nb::python_error();
        stack[i++] = callee.base().ptr();
    } else {
        target = nb::handle(callee).ptr();
    }
    if constexpr (keywords > 0)
        names = PyTuple_New((Py_ssize_t) keywords);
    size_t k = 0;
    [[maybe_unused]] auto push = [&](auto &&arg) {
        if constexpr (detail::is_keyword<decltype(arg)>) {
            PyObject *name = names ? nb::detail::cached_name(arg.name_).release() : nullptr;
            if (name)
                PyTuple_SetItem(names, (Py_ssize_t) k++, name);
            else
                Py_CLEAR(names);
            stack[i++] = arg.value.ptr();
        } else {
            stack[i++] = arg.ptr();
        }
    };
    (push(args), ...);
    PyObject *result = nullptr;
    if (keywords == 0 || names)
        result = detail::parking_call(target, stack + 1, (i - 1 - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      names, method);
    Py_XDECREF(names);
    if (owned_name)
        Py_DECREF(target);
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// call_with(fn, args, kwargs) that parks as call_out does: for a call whose
// arguments are only known as it runs (`args` a tuple, `kwargs` a dict, or
// invalid: none).
nb::object call_out_with(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle());

// ---------------------------------------------------------------- context managers

// `with manager as value: body(value)`, as the statement runs it: an error
// leaving the body reaches __exit__ live, with its type, value and traceback
// (a true answer suppresses it), and an error __exit__ raises carries it as
// its context; a normal end calls __exit__(None, None, None).
class WithBlock {
public:
    explicit WithBlock(nb::handle manager);
    nb::handle value() const { return value_; }
    // The body failed with `error`: true when __exit__ suppressed it.
    bool fail(nb::python_error &error);
    void finish();

private:
    nb::object exit_, manager_, value_;
};

// `try: body() finally: cleanup()`: the clean-up runs on every way out, and
// an error of the body passes on after it.
template <typename Body, typename Cleanup> void try_finally(Body &&body, Cleanup &&cleanup) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

template <typename Body> void with(nb::handle manager, Body &&body) {
    WithBlock block(manager);
    try {
        body(block.value());
    } catch (nb::python_error &error) {
        if (!block.fail(error))
            throw;
        return;
    }
    block.finish();
}

// ---------------------------------------------------------------- logging

// Records through the root logger's module-level functions.
void log_debug(const std::string &message);
void log_info(const std::string &message);
void log_warning(const std::string &message);
void log_error(const std::string &message);

// Writes text to sys.stdout.
void print(const std::string &text);

// ---------------------------------------------------------------- objects

// Text of str(obj).
std::string str(nb::handle obj);
// The UTF-8 bytes of a str, as text.encode() gives them (UnicodeEncodeError
// for lone surrogates); valid while `text` lives.
std::string_view utf8(nb::handle text);
// operator.eq(a, b): the object `a == b` gives, not its truth (a column
// compared with a value gives a clause).
nb::object eq(nb::handle a, nb::handle b);
// getattr(obj, name, fallback) done right: only an AttributeError means
// "absent" (then `fallback`, by default an invalid object: test is_valid());
// every other error of the lookup passes through.
nb::object attr_or(nb::handle obj, const char *name, nb::handle fallback = nb::handle());
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback = nb::handle());
// Python's hasattr: the same rule.
bool has_attr(nb::handle obj, const char *name);
// obj.__name__ if present, else str(obj) (only an AttributeError means absent).
std::string name_of(nb::handle obj);
// A global of the module that defines the called native function, read at
// each call, as a Python function reads its globals (NameError when missing).
nb::object module_global(const Call &call, const char *name);
// The same lookup in a module's dict held elsewhere (a coroutine step's state).
nb::object module_global(nb::handle globals, const char *name);
// The name of a global that a native function reads on every request: made
// once (an interned str), where module_global(const char *) makes a new str
// per lookup. The value is still read at each call: a host may replace it.
class GlobalName {
public:
    explicit constexpr GlobalName(const char *text) : text_(text) {}
    const char *text() const { return text_; }
    PyObject *name();

private:
    const char *text_;
    PyObject *name_ = nullptr;
};
nb::object module_global(nb::handle globals, GlobalName &name);
nb::object module_global(const Call &call, GlobalName &name);
// A value a module keeps in one of its globals for the objects it was made
// from (its key), so that a path every request runs makes it once. It is
// found again only while the global holds a record made for those very
// objects, compared by identity: a host that replaced one of them, or the
// global itself, gets a new one made, never one made for something else.
// The record, a tuple of the key's objects and then the values, is read and
// written here alone.
class GlobalMemo {
public:
    // `values`: how many values a record keeps beside its key.
    explicit constexpr GlobalMemo(const char *name, size_t values = 1) : name_(name), values_(values) {}
    const char *text() const { return name_.text(); }

    // The values kept for a key, found[i] the i-th; false where none are.
    class Found {
    public:
        explicit operator bool() const { return record_.is_valid(); }
        nb::handle operator[](size_t i) const { return PyTuple_GetItem(record_.ptr(), (Py_ssize_t) (first_ + i)); }

    private:
        friend class GlobalMemo;
        nb::object record_;
        size_t first_ = 0;
    };

    // What the module's globals keep for `key`.
    Found find(nb::handle globals, std::initializer_list<nb::handle> key);
    // Keeps `values` (as many as declared) for `key`, in place of any other record.
    void keep(nb::handle globals, std::initializer_list<nb::handle> key, std::initializer_list<nb::handle> values);

private:
    GlobalName name_;
    size_t values_;
};
// A body that does nothing and returns None (abstract operations' bodies).
nb::object nothing(Call &call);
// A new reference from a C API call, or the pending Python error thrown.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}
// fn(*args, **kwargs): `args` a tuple, `kwargs` a dict (or invalid: none).
inline nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}
// obj.name() for an interned name (see interned): no bound method is made.
inline nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *args[1] = {obj.ptr()};
    return checked(PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// An interned str, for names looked up many times in one call.
inline nb::object interned(const char *name) { return checked(PyUnicode_InternFromString(name)); }
// isinstance(obj, type).
bool is_class(nb::handle obj);
// A class defined by the interpreter's builtins module (str, int, list, ...).
bool is_builtin_class(nb::handle obj);
// typing.get_origin(obj) when that is truthy, else obj (list[int] -> list).
nb::object origin_or_self(nb::handle obj);
// True when `cls` is a class and issubclass(cls, target); a TypeError raised
// by the test (target a special form such as a union) counts as no.
bool is_subclass_of(nb::handle cls, nb::handle target);
// `item in container` (errors propagate).
bool contains(nb::handle container, nb::handle item);
// Truth value of obj, as `if obj:` (errors of __bool__/__len__ propagate).
bool truthy(nb::handle obj);

// ---------------------------------------------------------------- containers

// Dicts and lists read in place, for the paths every request runs. "Exact"
// is the built-in type itself: only then is the C structure what Python code
// would see (a subclass may override any method).
inline bool is_exact_dict(nb::handle obj) { return Py_TYPE(obj.ptr()) == &PyDict_Type; }
inline bool is_exact_list(nb::handle obj) { return Py_TYPE(obj.ptr()) == &PyList_Type; }
// Exact built-in types of plain data and None: an isinstance test on them
// needs no call (such a type cannot be given a `__class__` of its own).
inline bool is_plain_builtin(nb::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || obj.is_none();
}
// isinstance(obj, dict) and isinstance(obj, list).
inline bool is_dict(nb::handle obj) {
    return is_exact_dict(obj) || (!is_plain_builtin(obj) && nb::isinstance(obj, py::dict));
}
inline bool is_list(nb::handle obj) {
    return is_exact_list(obj) || (!is_plain_builtin(obj) && nb::isinstance(obj, py::list));
}

// d[key] for an exact dict, invalid when absent (errors of hashing pass).
inline nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(value);
}
// target[key] = value.
inline void set_item(nb::handle target, nb::handle key, nb::handle value) {
    int r = is_exact_dict(target) ? PyDict_SetItem(target.ptr(), key.ptr(), value.ptr())
                                  : PyObject_SetItem(target.ptr(), key.ptr(), value.ptr());
    if (r < 0)
        throw nb::python_error();
}

// The items of an exact dict, each visit(key, value) holding its own
// references; a change of size in between fails as iterating a dict does.
template <typename Visit> void for_each_item(nb::handle d, Visit visit) {
    Py_ssize_t pos = 0, size = PyDict_Size(d.ptr());
    PyObject *key, *value;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        visit(nb::borrow(key), nb::borrow(value));
        if (PyDict_Size(d.ptr()) != size)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}
// Items of an exact list by index, re-reading the length each step as the
// list iterator does.
template <typename Visit> void for_each_list_item(nb::handle list, Visit visit) {
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i)
        visit(nb::borrow(PyList_GetItem(list.ptr(), i)));
}
// `for item in iterable`.
template <typename Visit> void for_each_iterated(nb::handle iterable, Visit visit) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr()))
        visit(nb::steal(item));
    if (PyErr_Occurred())
        throw nb::python_error();
}
// The elements of any iterable: an exact list directly, others by iteration.
template <typename Visit> void for_each_element(nb::handle iterable, Visit visit) {
    if (is_exact_list(iterable))
        for_each_list_item(iterable, visit);
    else
        for_each_iterated(iterable, visit);
}
// The items of any mapping: an exact dict directly, others by items().
template <typename Visit> void for_each_mapping_item(nb::handle mapping, Visit visit) {
    if (is_exact_dict(mapping))
        return for_each_item(mapping, visit);
    for_each_iterated(mapping.attr("items")(), [&](nb::handle pair) {
        nb::object key = pair[0], value = pair[1];
        visit(key, value);
    });
}

// A run of objects taken from a container before they are worked on: the
// items of a mapping (key, value, key, value, ...) or the elements of an
// iterable. Runs are kept at the end of a pool shared by the nested walks of
// one call: each walk takes its run on entry and gives it back on exit, so
// deep nesting needs no stack for them, and once the pool has grown no walk
// allocates. The references are strong unless the caller knows that nothing
// can change the container meanwhile (`strong` false).
using SnapshotPool = std::vector<PyObject *>;
class Snapshot {
public:
    Snapshot(SnapshotPool &pool, bool strong = true) : pool_(pool), begin_(pool.size()), strong_(strong) {}
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ~Snapshot() {
        if (strong_ && has_thread_state())
            for (size_t i = begin_; i < pool_.size(); ++i)
                Py_DECREF(pool_[i]);
        pool_.resize(begin_);
    }

    void take_dict(nb::handle d) {   // an exact dict
        pool_.reserve(pool_.size() + 2 * (size_t) PyDict_Size(d.ptr()));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
            push(key);
            push(value);
        }
    }
    void take_mapping(nb::handle mapping) {
        if (is_exact_dict(mapping))
            return take_dict(mapping);
        for_each_iterated(mapping.attr("items")(), [&](nb::handle pair) {
            nb::object key = pair[0], value = pair[1];
            push(key.ptr());
            push(value.ptr());
        });
    }
    void take_iterable(nb::handle iterable) {
        if (is_exact_list(iterable)) {
            Py_ssize_t n = PyList_Size(iterable.ptr());
            pool_.reserve(pool_.size() + (size_t) n);
            for (Py_ssize_t i = 0; i < n; ++i)
                push(PyList_GetItem(iterable.ptr(), i));
        } else {
            for_each_iterated(iterable, [&](nb::handle item) { push(item.ptr()); });
        }
    }

    // Read between the walks below this one, which give back what they take.
    size_t size() const { return pool_.size() - begin_; }
    nb::handle operator[](size_t i) const { return pool_[begin_ + i]; }

private:
    void push(PyObject *obj) { pool_.push_back(strong_ ? Py_NewRef(obj) : obj); }

    SnapshotPool &pool_;
    size_t begin_;
    bool strong_;
};

// ---------------------------------------------------------------- text

// What one pass over UTF-8 bytes finds: all of them ASCII? any capital A-Z?
struct AsciiScan {
    bool ascii = true, upper = false;
};
inline AsciiScan scan_ascii(const char *text, size_t size) {
    AsciiScan scan;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = (unsigned char) text[i];
        scan.ascii &= c < 0x80;
        scan.upper |= c >= 'A' && c <= 'Z';
    }
    return scan;
}
// Lowers the ASCII capitals A-Z of `text` in place; other bytes stay.
inline void ascii_lower(std::string &text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
}
// text.lower(), as Python gives it: ASCII text lowered here (the same object
// back when it has no capitals), other text and non-text by its own `lower`.
nb::object lower(nb::handle text);

}  // namespace vorn
