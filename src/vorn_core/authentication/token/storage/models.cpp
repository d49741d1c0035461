// Token records: the issued token handed back to callers, and the stored
// record that only holds revocation state.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_token_storage_models, "vorn_core.authentication.token.storage.models",
            "Token models.") {
    using py::bool_, py::str;
    import_into(m, "datetime", {"datetime"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "pydantic", {"BaseModel", "ConfigDict"});
    nb::object uuid = m.attr("UUID"), base_model = m.attr("BaseModel");
    // Each record is validated from a mapped row's attributes as well.
    auto from_attributes = [&] { return m.attr("ConfigDict")(nb::arg("from_attributes") = true); };

    ClassBuilder(m, "TokenComplete", base_model)
        .doc("Token model with complete data.")
        .attr("model_config", from_attributes())
        .field("id", uuid)
        .field("token", str)
        .field("token_type", str)
        .field("expires_at", m.attr("datetime"))
        .field("is_revoked", bool_)
        .field("user_id", uuid)
        .field("client_id", uuid)
        .build();

    ClassBuilder(m, "Token", base_model)
        .doc("Token model.")
        .attr("model_config", from_attributes())
        .field("id", uuid)
        .field("user_id", uuid)
        .field("client_id", uuid)
        .field("is_revoked", bool_)
        .build();
}
