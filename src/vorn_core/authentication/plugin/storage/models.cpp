// Integration records: the credential-free view and the full record with the
// authentication string and scopes.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// The five fields the two records share, in their order.
ClassBuilder &identity_fields(ClassBuilder &builder, nb::handle module) {
    nb::object uuid = module.attr("UUID");
    return builder.field("id", optional(uuid), module.attr("Field")(nb::arg("default") = nb::none()))
        .field("client_id", uuid)
        .field("user_id", uuid)
        .field("connector", py::str)
        .field("user_identifier", py::str);
}

}  // namespace

VORN_MODULE(vorn_core_authentication_plugin_storage_models, "vorn_core.authentication.plugin.storage.models",
            nullptr) {
    import_into(m, "uuid", {"UUID"});
    import_into(m, "pydantic", {"BaseModel", "ConfigDict", "Field"});

    ClassBuilder basic(m, "ThirdPartyIntegrationAuthBasic", m.attr("BaseModel"));
    basic.doc("Third-party integration auth basic model.");
    nb::object basic_class = identity_fields(basic, m).build();

    // The full record is validated from mapped rows; it declares the shared
    // fields again, so they keep their place before the credential fields.
    ClassBuilder full(m, "ThirdPartyIntegrationAuth", basic_class);
    full.doc("Third-party integration auth model.")
        .attr("model_config", m.attr("ConfigDict")(nb::arg("from_attributes") = true));
    identity_fields(full, m)
        .field("auth_string", py::str)
        .field("auth_scopes", subscript(py::list, {py::str}))
        .build();
}
