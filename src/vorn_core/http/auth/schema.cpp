// The interface through which the HTTP layer asks whether a request may reach a guarded route.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_http_auth_schema, "vorn_core.http.auth.schema", "Authentication Schema.") {
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "vorn_core.http.header", {"HttpHeaders"});
    // ABC and HttpHeaders are read back from the module after import_into, so the base class and
    // the headers annotation are the same objects the module exposes.
    nb::object abc = m.attr("ABC");
    nb::object http_headers = m.attr("HttpHeaders");

    using py::bool_;
    // Both abstract methods take this one parameter list, and ApiKeyAuthenticationSchema declares
    // the same three parameters, with only_whitelisted defaulting to False.
    std::vector<Param> params{arg("self"), arg("headers", http_headers),
                              arg_default("only_whitelisted", nb::bool_(false), bool_)};
    // With ABC as base and both methods marked As::Abstract, the class can only be instantiated
    // through a subclass that defines both, as ApiKeyAuthenticationSchema does.
    ClassBuilder(m, "AuthenticationSchema", abc)
        .doc("Basic authentication schema.")
        .def(Function("is_authenticated", params, nothing)
                 .doc("Checks whether or not the user is authenticated using API Key.\n"
                      "\n"
                      "Args:\n"
                      "    headers: The request headers.\n"
                      "    only_whitelisted: Whether to only check for whitelisted keys.\n"
                      "\n"
                      "Returns:\n"
                      "    True when the headers authenticate the caller, False otherwise.\n")
                 .returns(bool_),
             As::Abstract)
        .def(Function("verify_authenticated", params, nothing)
                 .doc("Verifies whether or not the user is authenticated using API Key.\n"
                      "\n"
                      "Args:\n"
                      "    headers: The request headers.\n"
                      "    only_whitelisted: Whether to only check for whitelisted keys.\n"
                      "\n"
                      "Raises:\n"
                      "    An exception when the caller is not authenticated.\n")
                 .returns(nb::none()),
             As::Abstract)
        .build();
}
