// Argon2id hashing through argon2-cffi, with the library's default costs.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// A new hasher per call, as each call may run on any thread: argon2id, all
// costs left to the library. Read from the module's globals at each call.
nb::object hasher(Call &call) {
    nb::object type = module_global(call, "Type");
    return module_global(call, "PasswordHasher")(nb::arg("type") = type.attr("ID"));
}

nb::object hash_password(Call &call) {
    return call_out(hasher(call).attr("hash"), call[1]);
}

// The library takes the stored hash first. Every failure of the Exception
// family (mismatch, malformed hash, wrong argument type) answers False, so a
// wrong password cannot be told from a damaged hash; interruptions pass.
nb::object verify_password(Call &call) {
    try {
        return call_out(hasher(call).attr("verify"), call[2], call[1]);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        return nb::bool_(false);
    }
}

}  // namespace

VORN_MODULE(vorn_core_authentication_security_argon2, "vorn_core.authentication.security.argon2",
            "Argon2 Password Hash Service.") {
    using py::str;
    import_into(m, "argon2", {"PasswordHasher", "Type"});
    import_into(m, "vorn_core.authentication.security.hash", {"PasswordHashService"});
    nb::object base = m.attr("PasswordHashService");
    ClassBuilder(m, "Argon2PasswordHashService", base)
        .doc("Argon2 Password Hash Service.")
        .def(Function("hash", {arg("self"), arg("password", str)}, hash_password)
                 .doc_from(base)
                 .returns(str))
        .def(Function("verify", {arg("self"), arg("password", str), arg("hashed_password", str)}, verify_password)
                 .doc_from(base)
                 .returns(py::bool_))
        .build();
}
