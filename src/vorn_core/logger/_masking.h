// What the two masking log handlers share: the regular-expression masking of
// a text and the rewriting of a log record in place.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::masking {

// The kinds of personal data that the regular expressions find, in the order
// in which a whole message is masked.
enum class Pii { IdentityNumber, TaxNumber, PhoneNumber, EmailAddress };

// Adds the compiled patterns to the handler class: REGEX_KTP, REGEX_NPWP,
// REGEX_PHONE_NUMBER (a list of two) and REGEX_EMAIL_ADDRESS, each compiled
// with re.compile from its text alone.
void add_patterns(ClassBuilder &handler_class);

// `text` with every value of one kind masked. The patterns are read from
// `source` (a handler, or the handler class) at each call.
nb::object mask(nb::handle source, Pii kind, nb::handle text);
// `text` with all four kinds masked, each masking working on the result of the one before.
nb::object mask_all(nb::handle source, nb::handle text);

// Gives the masked form of a formatted message; `context` is what the
// handler passed to rewrite_record.
using Masking = nb::object (*)(nb::handle context, nb::handle message);

// Replaces the record's message by its formatted, masked text and empties
// its arguments. A logging call never fails here: when formatting or masking
// raises, the message becomes a fixed text that holds nothing of the
// original, the arguments are emptied and the handler's handleError reports
// the error (as the exception being handled, as inside an except block).
void rewrite_record(nb::handle handler, nb::handle record, Masking masking, nb::handle context);

// What a handler module's body imports for install and passes to
// require_globals; the handler class install makes is named by its caller.
inline constexpr std::initializer_list<const char *> caller_names = {"logging"};

// The installers' body: creates the module's `handler_class` with the call's
// arguments after the first, passed positionally, and adds it to the logger
// named by the first (logging.getLogger), after that logger's handlers.
nb::object install(Call &call, const char *handler_class);

}  // namespace vorn::masking
