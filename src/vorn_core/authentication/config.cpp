// AuthenticationDbSettings: the one settings object of the authentication
// store. Each value is the argument, else the environment variable, else a
// default; the environment is read until one initialisation has completed.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// Keeps one settings object per process. `__new__` creates the instance on the first call, stores
// it in the class's `_instance` and marks it uninitialised; every later call returns that same
// object. `__init__` does its work only while the flag is false, and sets the flag only after
// every value is in place. An initialisation that raises therefore leaves the object to be built
// again, with the environment read afresh. The constant is the name-mangled form of
// `__initialized`, so Python code inside the class that writes `self.__initialized` reaches the
// same attribute.
const char *const INITIALIZED = "_AuthenticationDbSettings__initialized";

// __new__(cls, **kwargs): the keywords belong to __init__.
nb::object new_settings(Call &call) {
    nb::handle cls = call[0];
    // The instance attribute set below shadows the class-level false flag, so each object carries
    // its own state.
    if (cls.attr("_instance").is_none()) {
        nb::object instance = super_of(call, cls).attr("__new__")(cls);
        cls.attr("_instance") = instance;
        instance.attr(INITIALIZED) = nb::bool_(false);
    }
    return cls.attr("_instance");
}

nb::object environment(Call &call, const char *name) {
    return module_global(call, "os").attr("environ").attr("get")(name);
}

// The argument when truthy, else the variable's value (None when unset).
nb::object argument_or_variable(Call &call, size_t index, const char *name) {
    nb::handle argument = call[index];
    return truthy(argument) ? nb::borrow(argument) : environment(call, name);
}

nb::object init_settings(Call &call) {
    nb::handle self = call[0];
    // Python calls `__init__` on every construction, even when `__new__` hands back the existing
    // object; once initialised, the new keywords are ignored.
    if (truthy(self.attr(INITIALIZED)))
        return nb::none();
    super_of(call, self).attr("__init__")();

    nb::object url = argument_or_variable(call, 1, "DATABASE_AUTHENTICATION_URL");
    self.attr("database_authentication_url") = url;
    // The URL is stored before the check, so a failed call leaves a falsy value on the object
    // while the flag stays false.
    if (!truthy(url))
        raise_value_error("database_authentication_url must be provided either through initialization or "
                          "DATABASE_AUTHENTICATION_URL environment variable");

    nb::object key = argument_or_variable(call, 2, "AUTH_SECRET_KEY");
    self.attr("auth_secret_key") = key;
    if (!truthy(key))
        raise_value_error(
            "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY environment variable");

    nb::object algorithm = argument_or_variable(call, 3, "AUTH_ALGORITHM");
    self.attr("auth_algorithm") = truthy(algorithm) ? algorithm : nb::str("HS256");

    // A set variable is parsed whatever the argument, so a bad value is never hidden.
    nb::object minutes = environment(call, "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES");
    // Converting a set variable raises ValueError for text such as "abc"; "60" becomes 60. An
    // argument of 0 is falsy, so with the variable unset the result is 43200.
    if (!minutes.is_none())
        minutes = py::int_(minutes);
    if (truthy(call[4]))
        minutes = nb::borrow(call[4]);
    self.attr("auth_access_token_expire_minutes") = truthy(minutes) ? minutes : nb::int_(43200);

    self.attr("password_hash_service") = module_global(call, "Argon2PasswordHashService")();
    // Set last: a ValueError above leaves the flag false, so the next construction retries.
    self.attr(INITIALIZED) = nb::bool_(true);
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_authentication_config, "vorn_core.authentication.config", "Basic Authentication Configuration.") {
    // `environment` looks up `os` among these globals.
    m.attr("os") = import("os");
    import_into(m, "vorn_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    import_into(m, "vorn_core.authentication.security.hash", {"PasswordHashService"});
    nb::object optional_str = optional(py::str), optional_int = optional(py::int_);

    ClassBuilder(m, "AuthenticationDbSettings")
        .doc("Authentication Database Connection Settings.")
        .attr(INITIALIZED, nb::bool_(false))
        .attr("_instance", nb::none())
        .field("database_authentication_url", py::str)
        .field("auth_secret_key", py::str)
        .field("auth_algorithm", py::str, nb::str("HS256"))
        .field("auth_access_token_expire_minutes", py::int_, nb::int_(43200))
        .field("password_hash_service", m.attr("PasswordHashService"))
        .def(Function("__new__", {arg("cls"), varkw()}, new_settings).doc("Singleton pattern implementation."),
             As::Static)
        .def(Function("__init__",
                      {arg("self"), kwonly_default("database_authentication_url", nb::none(), optional_str),
                       kwonly_default("auth_secret_key", nb::none(), optional_str),
                       kwonly_default("auth_algorithm", nb::none(), optional_str),
                       kwonly_default("auth_access_token_expire_minutes", nb::none(), optional_int)},
                      init_settings)
                 .doc("Initialize the settings: each value is the argument, else its environment variable, "
                      "else its default.")
                 .returns(nb::none()))
        .build();
}
