// Argon2id hashing through argon2-cffi, with the library's default costs.
#include "toolkit/toolkit.h"

namespace {

// A new hasher per call, as each call may run on any thread: argon2id, all
// costs left to the library. Read from the module's globals at each call.
nb::object hasher(vorn::Call &call) {
    nb::object type = vorn::module_global(call, "Type");
    return vorn::module_global(call, "PasswordHasher")(nb::arg("type") = type.attr("ID"));
}

nb::object hash_password(vorn::Call &call) {
    return hasher(call).attr("hash")(call[1]);
}

// The library takes the stored hash first. Every failure of the Exception
// family (mismatch, malformed hash, wrong argument type) answers False, so a
// wrong password cannot be told from a damaged hash; interruptions pass.
nb::object verify_password(vorn::Call &call) {
    try {
        return hasher(call).attr("verify")(call[2], call[1]);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        return nb::bool_(false);
    }
}

}  // namespace

VORN_MODULE(vorn_core_authentication_security_argon2, "vorn_core.authentication.security.argon2",
            "Argon2 Password Hash Service.") {
    using vorn::arg, vorn::Function, vorn::py::str;
    vorn::import_into(m, "argon2", {"PasswordHasher", "Type"});
    vorn::import_into(m, "vorn_core.authentication.security.hash", {"PasswordHashService"});
    nb::object base = m.attr("PasswordHashService");
    vorn::ClassBuilder(m, "Argon2PasswordHashService", base)
        .doc("Argon2 Password Hash Service.")
        .def(Function("hash", {arg("self"), arg("password", str)}, hash_password)
                 .doc(vorn::str(base.attr("hash").attr("__doc__")))
                 .returns(str))
        .def(Function("verify", {arg("self"), arg("password", str), arg("hashed_password", str)}, verify_password)
                 .doc(vorn::str(base.attr("verify").attr("__doc__")))
                 .returns(vorn::py::bool_))
        .build();
}
