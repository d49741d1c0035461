// PluginManager: the one object per process that owns the handlers, one
// service registry per handler class and the registered plug-ins.
#include "toolkit/toolkit.h"
#include "vorn_core/plugin/_service_match.h"

#include <algorithm>
#include <vector>

using namespace vorn;

namespace {

// ---------------------------------------------------------------- class lock

// The class lock is not re-entrant: a construction of the manager from inside
// its own initialisation (a handler's create_injections, something the
// environment loading runs) would wait on itself forever. The locks this
// thread holds are remembered by identity only, so that case raises instead.
std::vector<PyObject *> &locks_held_here() {
    // One list per thread, so a lock held on another thread never counts as held here. Entries are
    // raw pointers compared by identity and hold no reference.
    thread_local std::vector<PyObject *> held;
    return held;
}

// A scoped hold on a Python lock object. The constructor enters it and the destructor exits it,
// and this thread's held list is kept in step, so taking the same lock again on the same thread
// raises RuntimeError instead of blocking.
class ClassLock {
public:
    explicit ClassLock(nb::handle lock) : lock_(nb::borrow(lock)) {
        auto &held = locks_held_here();
        // This check runs before entering, so re-entry on this thread fails at once, while another
        // thread holding the same lock makes this constructor wait.
        if (std::find(held.begin(), held.end(), lock_.ptr()) != held.end())
            raise(PyExc_RuntimeError,
                  "PluginManager cannot be constructed while its initialization is running on the same "
                  "thread (for example from a handler's create_injections or while loading the "
                  "environment)");
        lock_.attr("__enter__")();   // waits with the GIL released
        // The lock is recorded only after __enter__ returns. A failed enter leaves the held list
        // unchanged, and no destructor runs for an object whose constructor threw.
        held.push_back(lock_.ptr());
    }
    ~ClassLock() {
        auto &held = locks_held_here();
        // The constructor always pushed this pointer, so find locates it. Erasing by value leaves
        // any other held locks in place.
        held.erase(std::find(held.begin(), held.end(), lock_.ptr()));
        // With no thread state no Python call may be made, so the reference is given up without a
        // decrement and the lock is not exited.
        if (!has_thread_state()) {
            lock_.release();
            return;
        }
        // An exception already propagating is stashed so that __exit__ runs with no error set. It
        // is then restored, so it is still what the caller sees.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *result = PyObject_CallMethod(lock_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        // A failing __exit__ is reported as unraisable, because a destructor cannot throw and the
        // pending exception must not be replaced.
        if (!result)
            PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(result);
        PyErr_SetRaisedException(pending);
    }
    ClassLock(const ClassLock &) = delete;
    ClassLock &operator=(const ClassLock &) = delete;

private:
    nb::object lock_;
};

// ---------------------------------------------------------------- construction

// __new__(cls, *, handlers=None, env_file=None, global_services=())
nb::object new_manager(Call &call) {
    nb::handle cls = call[0];
    // Double-checked creation. The unlocked test keeps later constructions off the lock, and the
    // second test under the lock stops two threads that both saw None from creating two instances.
    if (cls.attr("_instance").is_none()) {
        ClassLock hold(cls.attr("_lock"));
        if (cls.attr("_instance").is_none()) {
            // handlers is required only on the first construction. Later calls return the existing
            // instance whatever arguments they pass.
            if (call[1].is_none())
                raise_value_error("handlers must be provided when creating the first instance");
            // The object is made without the constructor arguments and marked uninitialised, so
            // the __init__ that Python runs next does the set-up.
            nb::object instance = super_of(call, cls).attr("__new__")(cls);
            instance.attr("_initialized") = nb::bool_(false);
            cls.attr("_instance") = instance;
        }
    }
    return cls.attr("_instance");
}

void register_all(nb::handle registry, nb::handle injections) {
    for (nb::handle pair : nb::list(injections.attr("items")()))
        registry.attr("register")(pair[0], pair[1]);
}

// __init__(self, *, handlers=None, env_file=None, global_services=())
nb::object init_manager(Call &call) {
    nb::handle self = call[0], handlers = call[1], env_file = call[2], global_services = call[3];
    // Every construction returns the same object, and Python calls __init__ again each time. This
    // flag turns those later calls into no-ops.
    if (truthy(self.attr("_initialized")))
        return nb::none();
    // If a handler or the environment loading constructs the manager again on this thread, it
    // reaches this lock a second time and raises.
    ClassLock hold(self.attr("_lock"));
    if (truthy(self.attr("_initialized")))
        return nb::none();
    if (!truthy(handlers))
        raise_value_error("At least one plugin handler must be provided");

    // The environment is loaded before any handler's injections are created, so those see the
    // variables from the .env file.
    self.attr("_load_environment")(env_file);
    nb::dict registries, plugins, by_class;
    // The three empty dicts are attached first and filled in place. The flag is set only after
    // every handler is done, so a failure leaves it false and the next construction runs
    // everything again with fresh dicts.
    self.attr("_handler_registries") = registries;
    self.attr("_plugins") = plugins;
    self.attr("_handlers") = by_class;

    nb::object registry_class = module_global(call, "ServiceRegistry");
    nb::object config_class = module_global(call, "ConfigService");
    // Each handler gets its own registry, keyed by the handler's class. Two handlers of the same
    // class leave only the later one in both dicts.
    for (nb::handle handler : handlers) {
        nb::handle handler_class = handler.type();
        nb::object registry = registry_class();
        // Registration order sets precedence: a fresh ConfigService first, then each global
        // service under its own type, then the handler's injections. Registering a type again
        // replaces its value, so a handler's injection overrides a global service, and both
        // override ConfigService.
        registry.attr("register")(config_class, config_class());
        for (nb::handle service : global_services)
            registry.attr("register")(service.type(), service);
        // create_injections is looked up on the handler's class and called with the handler. Its
        // result must have items() yielding (type, service) pairs.
        register_all(registry, handler_class.attr("create_injections")(handler));
        registries[handler_class] = registry;
        by_class[handler_class] = handler;
    }
    self.attr("_initialized") = nb::bool_(true);
    return nb::none();
}

// _load_environment(self, env_file=None): the given file as it is, else the
// first ".env" entry in the working directory or one of its three parents.
nb::object load_environment(Call &call) {
    nb::object load_dotenv = module_global(call, "load_dotenv");
    // Any truthy env_file is loaded as given, whether or not it exists. None or an empty string
    // falls through to the search.
    if (truthy(call[1])) {
        load_dotenv(call[1]);
        return nb::none();
    }
    nb::object directory = module_global(call, "Path").attr("cwd")();
    for (int level = 0; level < 4; ++level) {
        nb::object candidate = directory.attr("__truediv__")(".env");
        if (truthy(candidate.attr("exists")())) {
            load_dotenv(candidate);
            return nb::none();
        }
        directory = directory.attr("parent");
    }
    return nb::none();
}

// ---------------------------------------------------------------- registration

bool is_union(nb::handle annotation) {
    // This covers typing.Union[...] and Optional[...], whose __origin__ is typing.Union.
    if (has_attr(annotation, "__origin__") &&
        annotation.attr("__origin__").is(import("typing").attr("Union")))
        return true;
    // Otherwise only a non-class with __or__, as an X | Y expression gives, is examined. It counts
    // only when one of its arguments is NoneType, so int | str returns false.
    if (!has_attr(annotation, "__or__") || is_class(annotation))
        return false;
    // This is the class of None, i.e. NoneType.
    nb::handle none_type = reinterpret_cast<PyObject *>(Py_TYPE(Py_None));
    for (nb::handle arg : annotation.attr("__args__"))
        if (arg.is(none_type))
            return true;
    return false;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Warns about the annotations of the class's own body that the registry
// cannot serve; injection itself is not affected.
void check_annotations(nb::handle plugin_class, nb::handle handler_type, nb::handle registry) {
    std::string plugin_name = str(plugin_class.attr("__name__"));
    // A class with no annotations yields the empty dict, so nothing is reported.
    nb::object annotations = attr_or(plugin_class, "__annotations__", nb::dict());
    std::vector<std::string> unsupported_unions, missing_services;
    for (nb::handle pair : nb::list(annotations.attr("items")())) {
        nb::handle field = pair[0], annotation = pair[1];
        // Built-in classes such as str or int are skipped and never reported.
        if (is_builtin_class(annotation))
            continue;
        if (is_union(annotation))
            unsupported_unions.push_back(str(field));
        else if (!service_match::first_subclass_key(registry.attr("_services"), annotation).is_valid())
            missing_services.push_back(name_of(annotation));
    }
    // Unions are listed by field name, and services that cannot be found by the annotation's name.
    std::string prefix = "Plugin " + plugin_name + " using handler " + name_of(handler_type);
    if (!unsupported_unions.empty())
        log_warning(prefix + " has Union types which are not supported for injection: " +
                    joined(unsupported_unions));
    if (!missing_services.empty())
        log_warning(prefix + " could not inject the following services: " + joined(missing_services));
}

// register_plugin(self, plugin_class, custom_initializer=None)
nb::object register_plugin(Call &call) {
    nb::handle self = call[0], plugin_class = call[1], custom_initializer = call[2];
    // get_handler_type follows the MRO, so a subclass of a decorated plug-in inherits its handler
    // type.
    nb::object handler_type = plugin_class.attr("get_handler_type")();
    std::string plugin_name = str(plugin_class.attr("__name__"));
    if (!truthy(handler_type))
        raise_value_error("Plugin " + plugin_name +
                          " must specify a handler type using @Plugin.for_handler decorator");

    nb::object handler, registry;
    // This picks the first handler, in the order given to the constructor, whose class is the
    // declared type or a subclass of it. Its registry comes from the dict keyed by the same class.
    for (nb::handle pair : nb::list(self.attr("_handlers").attr("items")())) {
        if (nb::issubclass(pair[0], handler_type)) {
            handler = nb::borrow(pair[1]);
            registry = self.attr("_handler_registries")[pair[0]];
            break;
        }
    }
    if (!handler.is_valid())
        raise(PyExc_RuntimeError, "Plugin " + plugin_name + " requires handler " +
                                            name_of(handler_type) + " or a subclass, but none was provided");

    log_info("Initializing plugin " + plugin_name);
    // This only logs; a plug-in with annotations that cannot be served is still created.
    check_annotations(plugin_class, handler_type, registry);
    // The registry goes onto the class before the object is made, because the plug-in's __new__
    // reads it there to inject services. The class keeps it for later objects.
    plugin_class.attr("set_registry")(registry);
    nb::object plugin = plugin_class();
    // The plug-in is stored under its name before the handler sees it. A second plug-in with the
    // same name replaces the first, and a plug-in whose handler or custom initialiser raises stays
    // registered.
    self.attr("_plugins")[plugin.attr("name")] = plugin;
    // initialize_plugin is looked up on the handler's class and called with the handler and the
    // plug-in, before the custom initialiser.
    handler.type().attr("initialize_plugin")(handler, plugin);
    if (!custom_initializer.is_none())
        custom_initializer(plugin);
    return nb::none();
}

// ---------------------------------------------------------------- lookups

nb::object get_plugin(Call &call) { return call[0].attr("_plugins").attr("get")(call[1]); }

nb::object get_plugins(Call &call) {
    nb::handle handler_type = call[1], plugin_names = call[2];
    nb::list result;
    // Plug-ins come in registration order, and a replaced name keeps its first position. When
    // handler_type is given, a plug-in with no declared handler type is dropped.
    for (nb::handle plugin : call[0].attr("_plugins").attr("values")()) {
        if (!handler_type.is_none()) {
            nb::object declared = plugin.attr("handler_type");
            // A plug-in declared for a subclass of the requested type passes the filter; one
            // declared for a base class of it does not.
            if (!truthy(declared) || !nb::issubclass(declared, handler_type))
                continue;
        }
        // plugin_names is tested with Python's in, so any container of names works; an empty list
        // keeps nothing.
        if (!plugin_names.is_none() && !contains(plugin_names, plugin.attr("name")))
            continue;
        result.append(plugin);
    }
    return result;
}

nb::object get_handlers(Call &call) {
    nb::handle handler_type = call[1];
    nb::list result;
    for (nb::handle handler : call[0].attr("_handlers").attr("values")())
        if (handler_type.is_none() || nb::isinstance(handler, handler_type))
            result.append(handler);
    return result;
}

nb::object get_handler(Call &call) {
    nb::handle handler_type = call[1];
    // The first match in constructor order wins, so asking for a base class can return any handler
    // derived from it.
    for (nb::handle handler : call[0].attr("_handlers").attr("values")())
        if (nb::isinstance(handler, handler_type))
            return nb::borrow(handler);
    // The error class is read from the module's globals at each call.
    nb::object error = module_global(call, "HandlerNotFoundError");
    raise(error, "No handler of type " + name_of(handler_type) + " found");
}

}  // namespace

VORN_MODULE(vorn_core_plugin_manager, "vorn_core.plugin.manager", nullptr) {
    nb::object threading = import("threading");
    nb::object typing = import("typing");
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("load_dotenv") = import_from("dotenv", "load_dotenv");
    nb::object handler = import_from("vorn_core.plugin.handler", "PluginHandler");
    nb::object plugin = import_from("vorn_core.plugin.plugin", "Plugin");
    m.attr("PluginHandler") = handler;
    m.attr("Plugin") = plugin;
    m.attr("ServiceRegistry") = import_from("vorn_core.plugin.registry", "ServiceRegistry");
    m.attr("ConfigService") = import_from("vorn_core.services.config", "ConfigService");

    // T is bound to PluginHandler, so get_handler's return is typed as whichever handler class was
    // requested.
    nb::object T = typing.attr("TypeVar")("T", nb::arg("bound") = handler);
    m.attr("T") = T;

    using py::str;
    ClassBuilder(m, "HandlerNotFoundError", PyExc_RuntimeError)
        .doc("Raised when a requested plugin handler is not found.")
        .build();

    nb::object none = nb::none();
    nb::object Type = typing.attr("Type"), List = typing.attr("List");
    nb::object handler_class = optional(subscript(Type, {handler}));
    std::vector<Param> construction = {
        kwonly_default("handlers", none, optional(subscript(List, {handler}))),
        kwonly_default("env_file", none, optional(str)),
        kwonly_default("global_services", nb::tuple(), subscript(List, {typing.attr("Any")})),
    };
    // __new__ and __init__ take the same keyword-only parameters because Python passes one call's
    // arguments to both. Only the name of the first parameter differs.
    auto with_receiver = [&](const char *receiver) {
        std::vector<Param> params = {arg(receiver)};
        params.insert(params.end(), construction.begin(), construction.end());
        return params;
    };
    nb::object initializer = optional(callable_of({plugin}, none));

    ClassBuilder(m, "PluginManager")
        .attr("_instance", none)
        .attr("_lock", threading.attr("Lock")())
        .attr("_initialized", nb::bool_(false))
        .def(Function("__new__", with_receiver("cls"), new_manager), As::Static)
        .def(Function("__init__", with_receiver("self"), init_manager).returns(none))
        .def(Function("_load_environment", {arg("self"), arg_default("env_file", none, optional(str))},
                      load_environment)
                 .returns(none))
        .def(Function("register_plugin",
                      {arg("self"), arg("plugin_class", subscript(Type, {plugin})), arg_default("custom_initializer", none, initializer)},
                      register_plugin)
                 .doc("Create a plug-in of the class and hand it to a handler of its declared type.")
                 .returns(none))
        .def(Function("get_plugin", {arg("self"), arg("name", str)}, get_plugin)
                 .doc("The plug-in registered under this name, or None.")
                 .returns(optional(plugin)))
        .def(Function("get_plugins",
                      {arg("self"), arg_default("handler_type", none, handler_class),
                       arg_default("plugin_names", none, optional(subscript(List, {str})))},
                      get_plugins)
                 .doc("Registered plug-ins, optionally only those of a handler type or of the given names.")
                 .returns(subscript(List, {plugin})))
        .def(Function("get_handlers", {arg("self"), arg_default("handler_type", none, handler_class)}, get_handlers)
                 .doc("Handlers, optionally only those that are instances of a type.")
                 .returns(subscript(List, {handler})))
        .def(Function("get_handler", {arg("self"), arg("handler_type", subscript(Type, {T}))}, get_handler)
                 .doc("The first handler that is an instance of the type.")
                 .returns(T))
        .build();
}
