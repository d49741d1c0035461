// The exception family: VornException carries an HTTP status code and
// optional extra information; each subclass fixes its code and a default
// message.
#include "toolkit/toolkit.h"

namespace {

using vorn::Call;

nb::object vorn_init(Call &call) {
    nb::handle self = call[0];
    vorn::super_of(call, self).attr("__init__")(call[1]);
    self.attr("status_code") = call[2];
    self.attr("extra_info") = call[3];
    return nb::none();
}

// The required keyword-only status code defeats the default reduction
// (type(self)(*self.args)); rebuild through __new__ with the arguments and
// restore the attributes instead, which serves every subclass alike.
nb::object vorn_reduce(Call &call) {
    nb::handle self = call[0];
    nb::object newobj = vorn::import_from("copyreg", "__newobj__");
    nb::list args;
    args.append(self.type());
    for (nb::handle a : nb::borrow<nb::tuple>(self.attr("args")))
        args.append(a);
    nb::object state = nb::hasattr(self, "__dict__") ? nb::object(self.attr("__dict__")) : nb::none();
    return nb::make_tuple(newobj, nb::tuple(args), state);
}

// Subclass constructors: the closure holds the class's status code.
nb::object subclass_init(Call &call) {
    nb::handle self = call[0];
    vorn::super_of(call, self).attr("__init__")(call[1], nb::arg("status_code") = call.closure(0));
    return nb::none();
}

struct Member {
    const char *name;
    const char *doc;
    const char *message;
    int status_code;
};

const Member members[] = {
    {"UninitializedException", "Exception raised when database adapter is not initialized.",
     "Database adapter is not initialized.", 500},
    {"UnauthorizedException", "Exception raised when user is unauthorized.", "Unauthorized", 401},
    {"InvalidClientException", "Exception raised when client is invalid.", "Client not found", 404},
    {"UserAlreadyExistsException", "Exception raised when user already exists.", "User already exists", 409},
    {"NotFoundException", "Exception raised when a resource is not found.", "Not found", 404},
};

}  // namespace

VORN_MODULE(vorn_core_exception_base, "vorn_core.exception.base", nullptr) {
    using namespace vorn;
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle dict_t = reinterpret_cast<PyObject *>(&PyDict_Type);

    ClassBuilder base(m, "VornException", PyExc_Exception);
    base.doc("Base exception.")
        .method("__init__",
                {arg("self"), arg("message", str_t), kwonly("status_code", int_t),
                 kwonly_default("extra_info", nb::none(), dict_t)},
                vorn_init,
                "Initialize the exception.\n\n"
                "Args:\n"
                "    message (str): The error message.\n"
                "    status_code (int): The HTTP status code of the error.\n"
                "    extra_info (dict, optional): Additional information about the error. Defaults to None.")
        .method("__reduce__", {arg("self")}, vorn_reduce);
    nb::object vorn_exception = base.build();

    for (const Member &member : members) {
        std::string qualname = std::string(member.name) + ".__init__";
        std::string doc = std::string("Initialize the exception.\n\n") +
                          "Args:\n    message (str): The error message. Defaults to \"" + member.message + "\".";
        FunctionSpec init;
        init.name = "__init__";
        init.qualname = qualname.c_str();
        init.doc = doc.c_str();
        init.params = {arg("self"), arg_default("message", nb::str(member.message), str_t)};
        init.impl = subclass_init;
        init.closure = nb::make_tuple(member.status_code);
        ClassBuilder(m, member.name, vorn_exception)
            .doc(member.doc)
            .attr("__init__", make_function(m, std::move(init)))
            .build();
    }
}
