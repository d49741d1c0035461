// Client records: the public creation result, the identity a key carries and
// the stored client.
#include "toolkit/toolkit.h"

using namespace vorn;

VORN_MODULE(vorn_core_authentication_client_storage_models, "vorn_core.authentication.client.storage.models",
            "Client models.") {
    using py::bool_, py::str;
    import_into(m, "datetime", {"datetime"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "pydantic", {"BaseModel", "ConfigDict"});
    nb::object datetime = m.attr("datetime"), uuid = m.attr("UUID");
    nb::object base_model = m.attr("BaseModel"), config_dict = m.attr("ConfigDict");

    // Client is the result returned at creation: it carries the built api_key in place of the
    // secret, and created_at defaults to None.
    ClassBuilder(m, "Client", base_model)
        .doc("Client model for public use.")
        .field("id", uuid)
        .field("name", str)
        .field("api_key", str)
        .field("is_active", bool_)
        .field("created_at", optional(datetime), nb::none())
        .build();

    // from_attributes lets pydantic validate a ClientBasic from any object's attributes rather
    // than only from a dict; the class object is kept here because ClientModel subclasses it.
    nb::object client_basic = ClassBuilder(m, "ClientBasic", base_model)
                                  .doc("Client model with only the basic values for validation.")
                                  .attr("model_config", config_dict(nb::arg("from_attributes") = true))
                                  .field("id", uuid)
                                  .field("name", str)
                                  .field("secret", str)
                                  .build();

    // ClientModel inherits id, name, secret and model_config from ClientBasic and adds a required
    // is_active, so a stored record can be passed wherever a ClientBasic is expected.
    ClassBuilder(m, "ClientModel", client_basic)
        .doc("Client model for internal purposes.")
        .field("is_active", bool_)
        .field("created_at", optional(datetime), nb::none())
        .build();
}
