// The user secret key codec: "sk-user-" + base64url(id) + "." +
// base64url(identifier) + "." + secret.
#include "vorn_core/authentication/_key_codec.h"

using namespace vorn;

namespace {

// The codec is given the name of the class attribute, not its value; UserHelper sets SECRET_LENGTH
// to 32 below.
nb::object generate_secret(Call &call) {
    return key_codec::generate_secret(call, "SECRET_LENGTH");
}

// The prefix is also passed by attribute name. The middle segment comes from the record's
// identifier, so a UserModel with id U, identifier "alice" and secret S gives "sk-user-" +
// base64url(U) + "." + base64url("alice") + "." + S.
nb::object build_api_key(Call &call) {
    return key_codec::build_key(call, "SECRET_PREFIX", "identifier");
}

// Every failure of the Exception family, the codec's own "Invalid token."
// included, becomes a new UnauthorizedException with the failure's text,
// raised from it.
nb::object to_user(Call &call) {
    // UserBasic and UnauthorizedException are looked up in this module's globals on each call,
    // which is why the module body imports both before building the class.
    return key_codec::parse_key_or_raise(call, module_global(call, "UserBasic"), "identifier",
                                         module_global(call, "UnauthorizedException"), false);
}

// A key that cannot be split after SECRET_PREFIX raises UnauthorizedException with the text
// "Invalid token.".
nb::object segmentize(Call &call) {
    return key_codec::segmentize(call, "SECRET_PREFIX", module_global(call, "UnauthorizedException"),
                                 "Invalid token.");
}

}  // namespace

VORN_MODULE(vorn_core_authentication_user_helper_helper, "vorn_core.authentication.user.helper.helper", nullptr) {
    using py::str;
    m.attr("secrets") = import("secrets");
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    import_into(m, "vorn_core.authentication.user.storage.models", {"UserBasic", "UserModel"});
    import_into(m, "vorn_core.exception.base", {"UnauthorizedException"});
    require_globals(m, key_codec::caller_names);
    nb::object user_basic = m.attr("UserBasic");

    // CreateUserService also reads SECRET_PREFIX for the secret preview, so changing it changes
    // both new keys and new previews.
    ClassBuilder(m, "UserHelper")
        .attr("SECRET_PREFIX", nb::str("sk-user-"))
        .attr("SECRET_LENGTH", nb::int_(32))
        .attr("DELIMITER", nb::str("."))
        .def(Function("generate_secret", {arg("self")}, generate_secret)
                 .doc("Generate a user secret: URL-safe text of SECRET_LENGTH random bytes.")
                 .returns(str))
        .def(Function("build_api_key", {arg("self"), arg("user", m.attr("UserModel"))}, build_api_key)
                 .doc("Build the user secret key of the user, carrying its id, identifier and secret.")
                 .returns(str))
        .def(Function("to_user", {arg("self"), arg("secret_key", str)}, to_user)
                 .doc("Read the id, identifier and secret a user secret key carries.\n"
                      "\n"
                      "Raises:\n"
                      "    UnauthorizedException: When the key cannot be read.\n")
                 .returns(user_basic))
        .def(Function("_segmentize", {arg("self"), arg("api_key", str)}, segmentize)
                 .doc("Split the key after its prefix into its segments, at least three.")
                 .returns(nb::object(py::list[str])))
        .build();
}
