// RedisCacheService: the cache on a Redis server, through one connection pool
// per service object. Configuration comes from the arguments, then from the
// REDIS_* variables, read once at construction.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// `value or os.getenv(name)`: an argument that tests false is unset.
nb::object argument_or_env(Call &call, nb::handle value, const char *name) {
    if (truthy(value))
        return nb::borrow(value);
    return module_global(call, "os").attr("getenv")(name);
}

nb::object redis_init(Call &call) {
    nb::handle self = call[0];
    nb::object host = argument_or_env(call, call[1], "REDIS_HOST");
    nb::object port = argument_or_env(call, call[2], "REDIS_PORT");
    nb::object db = argument_or_env(call, call[3], "REDIS_DB");
    nb::object password = argument_or_env(call, call[4], "REDIS_PASSWORD");
    if (!truthy(host) || !truthy(port))
        raise(module_global(call, "RedisError"), "Redis Connection requires at least a host and a port");
    // The pool makes the connections, so it is the pool that must decode
    // replies: the client ignores decode_responses when given a pool.
    nb::object pool = module_global(call, "ConnectionPool")(
        nb::arg("host") = host, nb::arg("port") = port, nb::arg("db") = db, nb::arg("password") = password,
        nb::arg("decode_responses") = true);
    self.attr("client") = module_global(call, "Redis")(nb::arg("connection_pool") = pool,
                                                       nb::arg("decode_responses") = true);
    return nb::none();
}

nb::object redis_set(Call &call) {
    call_out(call[0].attr("client").attr("set"), call[1], call[2], nb::arg("ex") = call[3]);
    return nb::none();
}

// How the interpreter names a callable in the errors of a call:
// module.qualname(), without the module for builtins.
std::string called_name(nb::handle fn) {
    nb::object qualname = attr_or(fn, "__qualname__");
    std::string name = qualname.is_valid() ? str(qualname) : str(fn);
    nb::object module = attr_or(fn, "__module__");
    if (module.is_valid() && !module.is_none() && !module.equal(nb::str("builtins")))
        name = str(module) + "." + name;
    return name + "()";
}

// A miss is None only; without a class the stored text as it is, with one
// clazz(**json.loads(text)).
nb::object redis_get(Call &call) {
    nb::handle clazz = call[2];
    nb::object value = call_out(call[0].attr("client").attr("get"), call[1]);
    if (value.is_none() || !truthy(clazz))
        return value;
    nb::object members = module_global(call, "json").attr("loads")(value);
    if (!is_dict(members))
        raise_type_error(called_name(clazz) + " argument after ** must be a mapping, not " +
                         name_of(members.type()));
    return call_with(clazz, nb::tuple(), members);
}

nb::object redis_delete(Call &call) {
    call_out(call[0].attr("client").attr("delete"), call[1]);
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_helpers_cache_redis, "vorn_core.helpers.cache.redis", nullptr) {
    m.attr("json") = import("json");
    m.attr("os") = import("os");
    import_into(m, "typing", {"Optional", "Type", "TypeVar"});
    needs_extra("redis", [&] { import_into(m, "redis", {"ConnectionPool", "Redis", "RedisError"}); });
    import_into(m, "vorn_core.helpers.cache.interface", {"CacheService"});
    nb::object T = m.attr("TypeVar")("T");
    m.attr("T") = T;
    nb::object none = nb::none();
    nb::object optional_str = optional(py::str), optional_int = optional(py::int_);
    nb::object optional_class = optional(subscript(m.attr("Type"), {T}));

    ClassBuilder(m, "RedisCacheService", m.attr("CacheService"))
        .doc("Redis Cache Interface.")
        .def(Function("__init__",
                      {arg("self"), kwonly_default("host", none, optional_str),
                       kwonly_default("port", none, optional_int), kwonly_default("db", nb::int_(0), py::int_),
                       kwonly_default("password", none, optional_str)},
                      redis_init))
        .def(Function("set",
                      {arg("self"), arg("key", py::str), arg("value", py::str),
                       arg_default("ttl", none, optional_int)},
                      redis_set)
                 .returns(none))
        .def(Function("get", {arg("self"), arg("key", py::str), arg_default("clazz", none, optional_class)},
                      redis_get)
                 .returns(optional(T)))
        .def(Function("delete", {arg("self"), arg("key", py::str)}, redis_delete).returns(none))
        .build();
}
