// A class of the package as a module's body found it, so that a path every
// request runs can take a native shortcut for exactly that class, and only
// while nothing a call of it or on its instances would reach has changed: a
// host that put another class in its place, or changed this one in place,
// gets what its class does. The module keeps the snapshot in one of its
// globals: made when the module loads, found again on each call.
#pragma once

#include "toolkit/toolkit.h"

#include <initializer_list>

namespace vorn::class_snapshot {

class Snapshot {
public:
    // `global`: the name of the module global that keeps it.
    explicit constexpr Snapshot(const char *global) : kept_(global, 2) {}

    // At load: `cls` as it is now, kept in `module` with `extra` (what the
    // shortcut needs of the class). What a call of a pydantic model class
    // reaches is always in it (its metaclass, __new__, __init__ and
    // validator); `also` names what else the shortcut stands in for.
    void keep(nb::handle module, nb::handle cls, std::initializer_list<const char *> also = {},
              nb::handle extra = nb::none());

    // On a call: the `extra` kept for `cls` while `globals` hold its snapshot
    // and nothing in it has changed; else an invalid object.
    nb::object find(nb::handle globals, nb::handle cls);
    bool unchanged(nb::handle globals, nb::handle cls) { return find(globals, cls).is_valid(); }

private:
    GlobalMemo kept_;   // (cls) -> ({name: cls.<name>}, extra)
};

}  // namespace vorn::class_snapshot
