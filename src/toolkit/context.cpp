// The with statement for native code.
#include "toolkit/toolkit.h"

namespace vorn {

// The statement looks __enter__ and __exit__ up on the type, not the object.
WithBlock::WithBlock(nb::handle manager) : manager_(nb::borrow(manager)) {
    nb::handle type = manager.type();
    exit_ = type.attr("__exit__");
    value_ = call_out(type.attr("__enter__"), manager);
}

bool WithBlock::fail(nb::python_error &error) {
    nb::handle value = error.value();
    nb::object traceback = error.traceback().is_valid() ? nb::borrow(error.traceback()) : nb::none();
    // While __exit__ runs, the error is the one being handled, as in an except clause.
    nb::object suppressed =
        while_handling(value, [&] { return call_out(exit_, manager_, error.type(), value, traceback); });
    return truthy(suppressed);
}

void WithBlock::finish() { call_out(exit_, manager_, nb::none(), nb::none(), nb::none()); }

}  // namespace vorn
