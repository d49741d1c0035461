// A fixed read-only statement in one round trip. Run through a session as
// usual it costs three: the driver opens a transaction before it (BEGIN) and
// the session's close ends it (ROLLBACK), though a single SELECT needs none.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::autocommit_read {

// The global in which the caller's module keeps a statement as compiled
// for the dialect last asked for.
struct CompiledMemo : GlobalMemo {
    explicit constexpr CompiledMemo(const char *name) : GlobalMemo(name, 3) {}
};

// `session.execute(statement, values).first()` as a dict of the row's
// columns, or None for no row. Where nothing can tell the difference the
// statement runs on the session's own DBAPI connection, switched to
// autocommit for it alone: compiled once per dialect (kept in `compiled`,
// a global of the caller's module, `globals`), executed on a cursor, its parameters
// and row taken as they are. Its errors are SQLAlchemy's own, raised as its
// execute path raises them, a lost connection invalidated as it does; an
// exception not of the driver passes as it is, the connection kept unless
// it is an exit exception. A connection that cannot be shown to be out of
// autocommit again is invalidated, never pooled.
nb::object first_row(nb::handle session, nb::handle statement, nb::dict values, nb::handle globals,
                     CompiledMemo &compiled);

}  // namespace vorn::autocommit_read
