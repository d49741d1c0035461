// E-mail addresses as the masking handlers' pattern
// `([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})` finds them, in time
// linear in the text.
//
// The regular-expression engine tries every start in a run of address
// characters and, for each, every split of the domain: hostile text (a long
// dotted run without a final pair of letters) costs it the square of its
// length. The pattern's classes are ASCII-only and neither holds the at sign,
// so its matches follow from the text's runs alone:
// - the local part is a run of local characters that ends right before an at
//   sign; the leftmost start is where the run begins (or where the search
//   resumed, after an earlier match that ended inside it);
// - whether an at sign can end a match does not depend on the start: the
//   greedy domain ends at the last dot, past the at sign's first domain
//   character, that is followed by two letters, and the match ends where the
//   letters after that dot end. An at sign without such a dot ends no match,
//   whatever the start.
// So each at sign is looked at once, from the end of the run before it to the
// end of the run after it; runs are bounded by at signs, so no character is
// looked at more than a few times.
#pragma once

#include "toolkit/toolkit.h"
#include "vorn_core/logger/_scratch.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn::email_match {

struct Span {
    size_t start, end;
};

// The matches of `re.finditer` for the pattern, as spans of code units, in
// order. A code unit of 0x80 or more (a byte of a UTF-8 sequence, a code
// point beyond ASCII) belongs to none of the pattern's classes.
scratch::Vector<Span> find_all(std::string_view text);
scratch::Vector<Span> find_all(std::u32string_view text);

// The matched texts of a Python str (group 1 of each match), in order.
// `utf8`: the text's UTF-8 form, or none when it has none (a lone
// surrogate); the text is then read as code points.
nb::list addresses(nb::handle text, const std::optional<std::string_view> &utf8);

}  // namespace vorn::email_match
