// User records: the identity a user secret key carries, the public user, the
// stored user with its secret hash and the user with its integrations.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_user_storage_models, "vorn_core.authentication.user.storage.models", nullptr) {
    using py::bool_, py::str;
    import_into(m, "uuid", {"UUID"});
    import_into(m, "pydantic", {"BaseModel", "ConfigDict"});
    import_into(m, "vorn_core.authentication.plugin.storage.models", {"ThirdPartyIntegrationAuthBasic"});
    nb::object uuid = m.attr("UUID"), base_model = m.attr("BaseModel");

    // What to_user reads out of a key. All three fields are required, and secret is the raw
    // secret, not a hash.
    ClassBuilder(m, "UserBasic", base_model)
        .field("id", uuid)
        .field("identifier", str)
        .field("secret", str)
        .build();

    // id defaults to None so a record can be built before storage assigns one. from_attributes
    // lets model_validate read attribute-style objects such as table rows, and the subclasses
    // inherit it.
    nb::object user = ClassBuilder(m, "User", base_model)
                          .attr("model_config", m.attr("ConfigDict")(nb::arg("from_attributes") = true))
                          .field("id", optional(uuid), nb::none())
                          .field("identifier", str)
                          .field("secret_preview", str)
                          .field("is_active", bool_)
                          .field("client_id", uuid)
                          .build();

    // Adds the secret; in storage it holds the hash that create_user writes.
    ClassBuilder(m, "UserModel", user).field("secret", str).build();

    // Adds the integrations but no secret field.
    ClassBuilder(m, "UserComplete", user)
        .field("integrations", subscript(py::list, {m.attr("ThirdPartyIntegrationAuthBasic")}))
        .build();
}
