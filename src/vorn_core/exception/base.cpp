// The exception family: VornException carries an HTTP status code and
// optional extra information; each subclass fixes its code and a default
// message.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

nb::object vorn_init(Call &call) {
    nb::handle self = call[0];
    // Only the message goes to Exception.__init__, so args is (message,) and str() of the
    // exception is the message.
    super_of(call, self).attr("__init__")(call[1]);
    self.attr("status_code") = call[2];
    self.attr("extra_info") = call[3];
    return nb::none();
}

// The required keyword-only status code defeats the default reduction
// (type(self)(*self.args)); rebuild through __new__ with the arguments and
// restore the attributes instead, which serves every subclass alike.
nb::object vorn_reduce(Call &call) {
    nb::handle self = call[0];
    nb::object newobj = import_from("copyreg", "__newobj__");
    // For UnauthorizedException("x") the result is (copyreg.__newobj__, (UnauthorizedException,
    // "x"), {"status_code": 401, "extra_info": None}); unpickling calls __new__ with "x" and then
    // restores the dict, without running __init__.
    nb::list args;
    args.append(self.type());
    for (nb::handle a : nb::borrow<nb::tuple>(self.attr("args")))
        args.append(a);
    // An instance without __dict__ gets no state.
    nb::object state = attr_or(self, "__dict__", nb::none());
    return nb::make_tuple(newobj, nb::tuple(args), state);
}

// Subclass constructors: the closure holds the class's status code.
nb::object subclass_init(Call &call) {
    nb::handle self = call[0];
    // extra_info is left at None, since subclass constructors take only the message.
    super_of(call, self).attr("__init__")(call[1], nb::arg("status_code") = call.closure(0));
    return nb::none();
}

// One row of the subclass table: class name, class doc, default message and fixed status code.
struct Member {
    const char *name;
    const char *doc;
    const char *message;
    int status_code;
};

// InvalidClientException and NotFoundException share 404; adding a row adds a subclass with no
// other change.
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
    using py::str, py::int_, py::dict;

    // status_code is keyword-only and required, so every direct construction must name it.
    nb::object vorn_exception =
        ClassBuilder(m, "VornException", PyExc_Exception)
            .doc("Base exception.")
            .def(Function("__init__",
                          {arg("self"), arg("message", str), kwonly("status_code", int_),
                           kwonly_default("extra_info", nb::none(), dict)},
                          vorn_init)
                     .doc("Initialize the exception.\n\n"
                          "Args:\n"
                          "    message (str): The error message.\n"
                          "    status_code (int): The HTTP status code of the error.\n"
                          "    extra_info (dict, optional): Additional information about the error. Defaults to None."))
            .def(Function("__reduce__", {arg("self")}, vorn_reduce))
            .build();

    // Each subclass gets its own constructor and doc. UserAlreadyExistsException() has the message
    // "User already exists" and status_code 409, while create_user passes "User already exists."
    // explicitly.
    for (const Member &member : members) {
        ClassBuilder(m, member.name, vorn_exception)
            .doc(member.doc)
            .def(Function("__init__", {arg("self"), arg_default("message", nb::str(member.message), str)},
                          subclass_init)
                     .doc(std::string("Initialize the exception.\n\n") +
                          "Args:\n    message (str): The error message. Defaults to \"" + member.message + "\".")
                     .closure(nb::make_tuple(member.status_code)))
            .build();
    }
}
