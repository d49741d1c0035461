// The store of integration credentials. Its SQLAlchemy repository implements
// it directly; there is no facade.
#include "toolkit/toolkit.h"

using namespace vorn;

// Every method here is abstract and has the nothing body, so a subclass has to define all five
// before it can be instantiated.
VORN_MODULE(vorn_core_authentication_plugin_storage_storage, "vorn_core.authentication.plugin.storage.storage",
            nullptr) {
    using py::str;
    import_into(m, "abc", {"ABC", "abstractmethod"});
    import_into(m, "uuid", {"UUID"});
    import_into(m, "vorn_core.authentication.plugin.storage.models", {"ThirdPartyIntegrationAuth"});
    nb::object uuid = m.attr("UUID"), record = m.attr("ThirdPartyIntegrationAuth");
    // owner selects every integration of a client's user; triple adds the connector to pick one of
    // them. triple is built from a copy, so owner stays without the connector.
    std::vector<Param> owner{arg("self"), arg("client_id", uuid), arg("user_id", uuid)};
    std::vector<Param> triple = owner;
    triple.push_back(arg("connector", str));

    // get_integrations declares its return as list[ThirdPartyIntegrationAuth] through
    // py::list[record], while the repository declares typing.List of the same record.
    ClassBuilder(m, "ThirdPartyIntegrationStorage", m.attr("ABC"))
        .doc("Third-party integration storage interface.")
        .def(Function("has_integration", triple, nothing)
                 .doc("Check whether the user of the client has an integration for the connector.")
                 .returns(py::bool_),
             As::Abstract)
        .def(Function("get_integration", triple, nothing)
                 .doc("Get the integration of the user of the client for the connector, or None.")
                 .returns(optional(record)),
             As::Abstract)
        .def(Function("get_integrations", owner, nothing)
                 .doc("Get every integration of the user of the client.")
                 .returns(nb::object(py::list[record])),
             As::Abstract)
        .def(Function("create_integration", {arg("self"), arg("integration", record)}, nothing)
                 .doc("Store a new integration and return the stored record.")
                 .returns(record),
             As::Abstract)
        .def(Function("delete_integration", triple, nothing)
                 .doc("Delete the integration of the user of the client for the connector.")
                 .returns(nb::none()),
             As::Abstract)
        .build();
}
