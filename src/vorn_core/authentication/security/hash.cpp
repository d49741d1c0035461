// The password hashing interface.
#include "toolkit/toolkit.h"

using namespace vorn;

// Argon2PasswordHashService takes its docstrings from this class through doc_from, so editing them
// here changes both classes.
VORN_MODULE(vorn_core_authentication_security_hash, "vorn_core.authentication.security.hash",
            "Base class for password hashing services.") {
    using py::str;
    import_into(m, "abc", {"ABC", "abstractmethod"});
    // Both methods are abstract, so PasswordHashService cannot be instantiated itself. verify
    // takes the plain password before the stored hash, although the argon2 implementation hands
    // them to its library in the reverse order and answers False for any Exception.
    ClassBuilder(m, "PasswordHashService", m.attr("ABC"))
        .doc("Base class for password hashing services.")
        .def(Function("hash", {arg("self"), arg("password", str)}, nothing)
                 .doc("Hashes a password.\n"
                      "\n"
                      "Args:\n"
                      "    password (str): The password to hash.\n"
                      "\n"
                      "Returns:\n"
                      "    str: The hashed password.\n")
                 .returns(str),
             As::Abstract)
        .def(Function("verify", {arg("self"), arg("password", str), arg("hashed_password", str)}, nothing)
                 .doc("Verifies a password against a hashed password.\n"
                      "\n"
                      "Args:\n"
                      "    password (str): The password to verify.\n"
                      "    hashed_password (str): The hashed password to verify against.\n"
                      "\n"
                      "Returns:\n"
                      "    bool: True if the password is correct, False otherwise.\n")
                 .returns(py::bool_),
             As::Abstract)
        .build();
}
