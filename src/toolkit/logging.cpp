// Records through the root logger and text for standard output.
#include "toolkit/toolkit.h"

namespace vorn {
namespace {

// Imports `logging` on every call and calls its module-level function named `level`, which logs
// through the root logger.
void root_log(const char *level, const std::string &message) {
    nb::module_::import_("logging").attr(level)(nb::str(message.c_str(), message.size()));
}

}  // namespace

void log_debug(const std::string &message) { root_log("debug", message); }
void log_info(const std::string &message) { root_log("info", message); }
void log_warning(const std::string &message) { root_log("warning", message); }
void log_error(const std::string &message) { root_log("error", message); }

// Writes to whatever sys.stdout is at call time, so a redirected stream receives the text; the
// newline goes as a second write.
void print(const std::string &text) {
    nb::object out = nb::module_::import_("sys").attr("stdout");
    out.attr("write")(nb::str(text.c_str(), text.size()));
    out.attr("write")("\n");
}

}  // namespace vorn
