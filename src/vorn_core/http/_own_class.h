// A class of the package as a module's body found it, so that a path every
// request runs can take a native shortcut for exactly that class, and only
// while nothing a call of it or on its instances would reach has changed: a
// host that put another class in its place, or changed this one in place,
// gets what its class does.
#pragma once

#include "toolkit/toolkit.h"

#include <initializer_list>

namespace vorn::own_class {

// What decides what a call of a pydantic model class does with its keywords:
// its metaclass, its __new__, its __init__ and its validator.
inline constexpr std::initializer_list<const char *> call_path = {"__class__", "__new__", "__init__",
                                                                  "__pydantic_validator__"};

// {name: cls.<name>} for each of `names`, as type.__getattribute__ finds them.
nb::dict snapshot(nb::handle cls, std::initializer_list<const char *> names);

// Whether each attribute of `snapshot` (made by snapshot) is still what `cls` has.
bool unchanged(nb::handle cls, nb::handle snapshot);

}  // namespace vorn::own_class
