// NerLoggerHandler: has each record's message masked by an external NER
// masking service over HTTP. When the service fails, the message is masked
// by the regular expressions of RegexLoggerHandler instead of passing as it
// was.
#include "vorn_core/logger/_exchange_deadline.h"
#include "vorn_core/logger/_masking.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace vorn;

namespace {

nb::object handler_init(Call &call) {
    nb::handle self = call[0];
    super_of(call, self).attr("__init__")();
    self.attr("api_url") = call[1];
    self.attr("api_field") = call[2];
    self.attr("pii_ner_process_enabled") = call[3];
    return nb::none();
}

nb::object mask_locally(Call &call, nb::handle message) {
    return masking::mask_all(module_global(call, "RegexLoggerHandler"), message);
}

// The errors that make a failed request: the HTTP client's request errors,
// and those named by a double that stands in the module's `requests` (a
// double's attribute that is no exception class names none).
nb::object request_errors(nb::handle requests) {
    nb::object library = import_from("requests.exceptions", "RequestException");
    nb::object exceptions = attr_or(requests, "exceptions");
    nb::object named = exceptions.is_valid() ? attr_or(exceptions, "RequestException") : nb::object();
    if (named.is_valid() && !named.is(library) && is_subclass_of(named, PyExc_BaseException))
        return nb::make_tuple(library, named);
    return library;
}

// The reply's JSON, or none (an invalid object) when the parser cannot read
// it: valid JSON that the interpreter's parser refuses (a number of too many
// digits, nesting too deep) is as unreadable as a body that is not JSON.
nb::object parsed(nb::handle response) {
    try {
        return response.attr("json")();
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_RecursionError))
            return nb::object();
        throw;
    }
}

// One requests.post(url, json={"text": message, "entities": [...]},
// timeout=seconds), through whatever stands at requests.post when the call is
// made (a host's double included), the whole exchange held to its deadline
// and its reply budget from outside the call. Whether the exchange was cut is
// read once, as the call returns or raises: a cut exchange has failed, any
// error of the call then counts as its failure, and nothing it read is used.
// A request error (no connection, an error status, a body that is not JSON),
// a reply the parser cannot read and a reply without the masked text fall
// back to local masking; a reply that is not a JSON object is an error.
nb::object process_message(Call &call) {
    nb::handle self = call[0], message = call[1];
    nb::object requests = module_global(call, "requests");
    nb::list entities;
    for (const char *entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"})
        entities.append(entity);
    nb::dict body;
    body["text"] = message;
    body["entities"] = entities;

    nb::object reply;
    exchange_deadline::Cut cut = exchange_deadline::Cut::No;
    {
        nb::object url = self.attr("api_url"), response;
        exchange_deadline::Exchange exchange(call.closure(0));
        try {
            response = call_out(requests.attr("post"), url, nb::arg("json") = body,
                                nb::arg("timeout") = exchange_deadline::seconds);
            cut = exchange.cut();
            if (!cut) {
                response.attr("raise_for_status")();
                reply = parsed(response);
            }
        } catch (nb::python_error &error) {
            if (!response.is_valid())
                cut = exchange.cut();
            if (!error.matches(request_errors(requests)) && !(cut && error.matches(PyExc_Exception)))
                throw;
        }
    }
    if (cut == exchange_deadline::Cut::OverBudget) {
        // What the client read before the cut, up to the budget, sits in the
        // reference cycles of its failed response, made during the call: the
        // young generations' collection frees it (a full one would hold every
        // other thread for longer), and the allocator hands it back, without
        // the interpreter lock. A cut at the deadline has little to give
        // back, and many may come at once.
        import_from("gc", "collect")(1);
#if defined(__GLIBC__)
        nb::gil_scoped_release unlocked;
        malloc_trim(0);
#endif
    }
    if (!reply.is_valid())
        return mask_locally(call, message);
    if (!is_dict(reply))
        raise_type_error("The masking service replied with JSON that is not an object (" +
                               name_of(reply.type()) + ").");
    nb::object field = self.attr("api_field");
    nb::object masked = contains(reply, field) ? nb::object(reply[field]) : nb::object();
    if (!masked.is_valid() || !nb::isinstance<nb::str>(masked))
        return mask_locally(call, message);
    return masked;
}

nb::object through_service(nb::handle handler, nb::handle message) {
    return handler.attr("process_message_using_ner")(message);
}

nb::object emit(Call &call) {
    nb::handle self = call[0], record = call[1];
    if (!truthy(self.attr("pii_ner_process_enabled")) || !truthy(self.attr("api_url")))
        return nb::none();
    // The HTTP client logs while it works: a record that comes back to a
    // masking handler from inside the exchange is masked locally instead of
    // starting another request.
    if (exchange_deadline::under_way(call.closure(0)))
        masking::rewrite_record(self, record, masking::mask_all, module_global(call, "RegexLoggerHandler"));
    else
        masking::rewrite_record(self, record, through_service, self);
    return nb::none();
}

nb::object install(Call &call) { return masking::install(call, "NerLoggerHandler"); }

}  // namespace

VORN_MODULE(vorn_core_logger_ner_pii_logger_handler, "vorn_core.logger.ner_pii_logger_handler", nullptr) {
    nb::object logging = import("logging");
    m.attr("logging") = logging;
    m.attr("requests") = needs_extra("ner", [] { return import("requests"); });
    import_into(m, "vorn_core.logger.regex_pii_logger_handler", {"RegexLoggerHandler"});
    require_globals(m, masking::caller_names);

    nb::object marker_closure = nb::make_tuple(exchange_deadline::make_marker());
    ClassBuilder(m, "NerLoggerHandler", logging.attr("Handler"))
        .doc("Handler for preprocessing log messages using NER.")
        .def(Function("__init__",
                      {arg("self"), arg("api_url", py::str), arg("api_field", py::str),
                       arg_default("pii_ner_process_enabled", nb::bool_(false), py::bool_)},
                      handler_init))
        .def(Function("process_message_using_ner", {arg("self"), arg("message", py::str)}, process_message)
                 .returns(py::str)
                 .closure(marker_closure))
        .def(Function("emit", {arg("self"), arg("record", logging.attr("LogRecord"))}, emit).closure(marker_closure))
        .build();

    Function("init_ner_pii_logging_handler",
             {arg("logger_name", py::str), arg("api_url", py::str), arg("api_field", py::str),
              arg_default("pii_ner_process_enabled", nb::bool_(false), py::bool_)},
             install)
        .returns(nb::none())
        .define(m);
}
