// camelCase to snake_case: of one text, and of every key in plain data.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::snake_case {

// What the module body that uses these conversions holds, and passes to require_globals.
inline constexpr std::initializer_list<const char *> caller_names = {"re", "camel_to_snake_case"};

// The two substitutions and the lower-casing of camel_to_snake_case: plain
// ASCII natively, any other text through `re` as `globals` hold it.
nb::object convert(nb::handle globals, nb::handle text);

// Keys renamed by the camel_to_snake_case that `globals` hold, each distinct
// text converted once: replies repeat the same few keys in every record.
class Renamer {
public:
    // `native`: that camel_to_snake_case is the module's own, so a text's
    // conversion may be done here and remembered.
    Renamer(nb::handle globals, bool native);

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

// convert_keys_to_snake_case: `data` with every dict key renamed, for dicts
// and lists nested at any depth.
nb::object convert_keys(nb::handle globals, bool native, nb::handle data);

}  // namespace vorn::snake_case
