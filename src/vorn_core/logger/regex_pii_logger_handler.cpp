// RegexLoggerHandler: masks identity-card numbers, dotted tax numbers, phone
// numbers and e-mail addresses in each record's message with Python's own
// regular expressions, compiled once as class attributes.
#include "vorn_core/logger/_masking.h"

using namespace vorn;

namespace {

// Runs the base Handler initialiser first, then stores the flag that emit reads on each record.
nb::object handler_init(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")();
    self.attr("pii_regex_process_enabled") = call[1];
    return nb::none();
}

// Links a public masking method's name and its one parameter's name to the Pii kind that mask_kind
// reads back from the closure.
struct MaskMethod {
    const char *name;
    const char *parameter;
    masking::Pii kind;
};

// In the order in which a whole message is masked.
const MaskMethod mask_methods[] = {
    {"mask_ktp_number", "ktp_number", masking::Pii::IdentityNumber},
    {"mask_npwp_number", "npwp_number", masking::Pii::TaxNumber},
    {"mask_phone_number", "phone_number", masking::Pii::PhoneNumber},
    {"mask_email_address", "email_address", masking::Pii::EmailAddress},
};

// Each masking through its method, so that a subclass overriding one is heard.
nb::object process_message(Call &call) {
    // Borrowed so the loop can rebind text to each method's result. Each method receives the
    // previous one's output, in mask_methods order.
    nb::object text = nb::borrow(call[1]);
    for (const MaskMethod &method : mask_methods)
        text = call[0].attr(method.name)(text);
    return text;
}

// mask_ktp_number, mask_npwp_number, ...: the closure names the kind.
nb::object mask_kind(Call &call) {
    // The kind was stored as an int when the method was registered and is cast back to the enum
    // here. call[0] is the handler and call[1] the text.
    return masking::mask(call[0], (masking::Pii) nb::cast<int>(call.closure(0)), call[1]);
}

// Given to rewrite_record so that messages go through process_message_using_regex, including any
// subclass override of it.
nb::object through_method(nb::handle handler, nb::handle message) {
    return handler.attr("process_message_using_regex")(message);
}

// Does nothing unless the flag set in handler_init is truthy.
nb::object emit(Call &call) {
    nb::handle self = call[0];
    if (truthy(self.attr("pii_regex_process_enabled")))
        masking::rewrite_record(self, call[1], through_method, self);
    return nb::none();
}

nb::object install(Call &call) { return masking::install(call, "RegexLoggerHandler"); }

}  // namespace

VORN_MODULE(vorn_core_logger_regex_pii_logger_handler, "vorn_core.logger.regex_pii_logger_handler", nullptr) {
    nb::object logging = import("logging");
    m.attr("logging") = logging;
    m.attr("re") = import("re");
    require_globals(m, masking::caller_names);

    // Built in steps rather than one chain because the patterns become class attributes first and
    // the masking methods are defined in a loop.
    ClassBuilder handler(m, "RegexLoggerHandler", logging.attr("Handler"));
    handler.doc("Handler for preprocessing log messages using regex.");
    masking::add_patterns(handler);
    handler
        .def(Function("__init__", {arg("self"), arg_default("pii_regex_process_enabled", nb::bool_(false), py::bool_)},
                      handler_init))
        .def(Function("process_message_using_regex", {arg("self"), arg("message", py::str)}, process_message)
                 .returns(py::str));
    // One method per entry, each with a one-element closure tuple holding its kind, which
    // mask_kind reads as closure(0).
    for (const MaskMethod &method : mask_methods)
        handler.def(Function(method.name, {arg("self"), arg(method.parameter, py::str)}, mask_kind)
                        .returns(py::str)
                        .closure(nb::make_tuple((int) method.kind)));
    handler.def(Function("emit", {arg("self"), arg("record", logging.attr("LogRecord"))}, emit)).build();

    Function("init_regex_pii_logging_handler",
             {arg("logger_name", py::str), arg_default("pii_regex_process_enabled", nb::bool_(false), py::bool_)},
             install)
        .returns(nb::none())
        .define(m);
}
