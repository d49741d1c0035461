// camelCase to snake_case: of one text, and of every key in plain data.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::snake_case {

// What the module body that uses these conversions holds, and passes to require_globals.
inline constexpr std::initializer_list<const char *> caller_names = {"re", "camel_to_snake_case"};

// The body of the JSON helpers' camel_to_snake_case(text): the two
// substitutions and the lower-casing, plain ASCII natively, any other text
// through `re` as its module's globals hold it.
nb::object camel_to_snake_case(Call &call);

// Keys renamed by the camel_to_snake_case that `globals` hold, each distinct
// text converted once: replies repeat the same few keys in every record.
class Renamer {
public:
    explicit Renamer(nb::handle globals);

    // That camel_to_snake_case is the module's own, not a replacement a host
    // put in its place, so a text's conversion may be done here and remembered.
    bool native() const { return native_; }
    nb::object operator()(nb::handle key);
    // The renaming of a key that needs no Python code (an exact str of plain
    // ASCII under the native conversion), invalid for any other.
    nb::object plain(nb::handle key);

private:
    nb::object remembered(nb::handle key);

    nb::handle globals_;
    nb::object camel_;
    bool native_;
    nb::object renamed_;   // text -> snake_case text
};

// The body of the JSON helpers' convert_keys_to_snake_case(data): `data`
// with every dict key renamed, for dicts and lists nested at any depth.
nb::object convert_keys_to_snake_case(Call &call);

// True when `fn` is the helpers' own convert_keys_to_snake_case, not a
// replacement a host put in its place: the function's body tells it, so no
// Python object is kept here.
bool is_native_key_renaming(nb::handle fn);

}  // namespace vorn::snake_case
