// The registry of native module bodies and the meta-path importer that serves
// the package tree from it.
#include "toolkit/internal.h"

#include <map>

namespace vorn {
namespace {

struct Entry {
    const char *doc;
    bool package;
    bool delegate;   // runs inside a delegate file's module; never served alone
    ModuleBody body;
};

// Plain C++ data only: filled by static registrars before any Python runs.
std::map<std::string, Entry> &registry() {
    static std::map<std::string, Entry> entries;
    return entries;
}

const Entry *find_entry(const std::string &name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

// Where the module `fullname` stands in the package directory on disk
// (<dir>/http/router for vorn_core.http.router).
std::string place_of(const std::string &fullname) {
    nb::object root = nb::module_::import_("sys").attr("modules")["vorn_core"];
    std::string place = nb::cast<std::string>(nb::borrow<nb::list>(root.attr("__path__"))[0]);
    std::string rest = fullname.substr(std::string("vorn_core").size());
    for (char &c : rest)
        if (c == '.')
            c = '/';
    return place + rest;
}

nb::object find_spec(Call &call) {
    std::string fullname = nb::cast<std::string>(nb::str(call[1]));
    const Entry *entry = find_entry(fullname);
    if (!entry || entry->delegate)
        return nb::none();
    turn_back_at_exit();
    std::string place = place_of(fullname);
    std::string origin = entry->package ? place + "/__init__" : place;
    nb::object spec = import_from("importlib.machinery", "ModuleSpec")(
        fullname, call[0], nb::arg("origin") = origin, nb::arg("is_package") = entry->package);
    // __file__ is the origin: see VORN_DELEGATE in toolkit.h for the rule.
    spec.attr("has_location") = true;
    if (entry->package) {
        // Packages also search the package's directory on disk, where the few
        // files that must be real source live.
        nb::list locations;
        locations.append(nb::str(place.c_str()));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

// _native_body(module_name, body): runs the delegate body registered as
// `body` in the module `module_name` (a delegate file's, while it loads).
nb::object native_body(Call &call) {
    std::string body = nb::cast<std::string>(nb::str(call[1]));
    const Entry *entry = find_entry(body);
    if (!entry || !entry->delegate)
        raise(PyExc_ImportError, "no native delegate body named " + body);
    nb::object module = nb::module_::import_("sys").attr("modules")[call[0]];
    entry->body(nb::borrow<nb::module_>(module));
    return nb::none();
}

nb::object create_module(Call &) { return nb::none(); }

nb::object exec_module(Call &call) {
    nb::module_ module = nb::borrow<nb::module_>(call[1]);
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    const Entry *entry = find_entry(name);
    if (!entry)
        raise(PyExc_ImportError, "no native body for module " + name);
    module.attr("__doc__") = entry->doc ? nb::object(nb::str(entry->doc)) : nb::none();
    entry->body(module);
    return nb::none();
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char *name, const char *doc, bool package, ModuleBody body) {
    registry()[name] = Entry{doc, package, false, body};
}

ModuleRegistrar::ModuleRegistrar(const char *name, Delegate, ModuleBody body) {
    registry()[name] = Entry{nullptr, false, true, body};
}

nb::module_ import(const char *module) { return nb::module_::import_(module); }

nb::object import_from(const char *module, const char *name) {
    nb::object value = attr_or(nb::module_::import_(module), name);
    if (value.is_valid())
        return value;
    // Mirror `from module import name` for submodules not yet loaded.
    std::string full = std::string(module) + "." + name;
    return nb::module_::import_(full.c_str());
}

void import_into(nb::handle target, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names)
        target.attr(name) = import_from(module, name);
}

void require_globals(nb::handle module, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (!has_attr(module, name))
            raise(PyExc_NameError,
                  "name '" + std::string(name) + "' is not defined in " + str(module.attr("__name__")));
}

void set_all(nb::handle module, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *n : names)
        all.append(nb::str(n));
    module.attr("__all__") = all;
}

// Called from the extension's own initialisation: makes the root a package,
// installs the importer and runs the root's body.
void init_root(nb::module_ root) {
    nb::object os_path = nb::module_::import_("os.path");
    nb::object file = root.attr("__file__");
    nb::object dir = os_path.attr("join")(os_path.attr("dirname")(file), "vorn_core");
    nb::list path;
    path.append(dir);
    root.attr("__path__") = path;

    nb::object cls =
        ClassBuilder(root, "NativeModuleImporter")
            .doc("Finds and loads the modules of the package from their native bodies.")
            .def(Function("find_spec", {arg("self"), arg("fullname"), arg("path"), arg_default("target", nb::none())},
                          find_spec)
                     .open_at_exit())
            .def(Function("create_module", {arg("self"), arg("spec")}, create_module))
            .def(Function("exec_module", {arg("self"), arg("module")}, exec_module))
            .build(false);
    Function("_native_body", {arg("module_name", py::str), arg("body", py::str)}, native_body)
        .doc("Run the native body of a delegate file in its module (called by the file itself).")
        .returns(nb::none())
        .define(root);

    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    for (nb::handle finder : meta_path)
        if (nb::cast<std::string>(nb::type_name(finder.type())) == "NativeModuleImporter" &&
            nb::cast<std::string>(finder.type().attr("__module__")) == "vorn_core")
            goto installed;
    meta_path.insert(0, cls());
installed:
    root.attr("__spec__").attr("submodule_search_locations") = path;

    const Entry *entry = find_entry("vorn_core");
    if (entry) {
        root.attr("__doc__") = nb::str(entry->doc);
        entry->body(root);
    }
}

}  // namespace vorn
