// Masking every occurrence of each matched value, value after value, in one
// pass over the text.
//
// Masking replaces, for each value in the order matched, every occurrence of
// it in the text as the values before it left it (`str.replace`). One
// replacement per value costs the text's length each time, so a message made
// of many values costs the square of its length. A mask keeps the value's
// first and last characters as they stood, and when no occurrence of a value
// can overlap a mask (no value ends with the mask's beginning, starts with its
// end, holds it or lies within it), the text after any number of replacements
// is the original text with the middles of some occurrences replaced by the
// mask. The occurrence a replacement finds is then an occurrence in the
// original text that overlaps no middle replaced before; all of them are
// found at once (hashing the text's windows when the values have few
// lengths, else a keyword automaton over the distinct values) and chosen
// value by value as the replacements would choose them. Sorting the values
// aside, that costs in proportion to the text and the values, however many
// distinct values there are.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::replacement {

// What replaces each occurrence of a value: value[:head] + inserted + value[-tail:].
struct Mask {
    Py_ssize_t head;
    const char *inserted;   // ASCII
    Py_ssize_t tail;
};

// `text` with, for each value of `values` in order, every occurrence of it
// replaced by its masked form, as `text = text.replace(value, masked)` one
// after the other gives; an invalid object when one pass cannot promise the
// same result (a value that is not text, is shorter than the visible head
// and tail, or could overlap a mask), and the caller replaces
// one value at a time.
nb::object replace_each(nb::handle text, nb::handle values, const Mask &mask);

}  // namespace vorn::replacement
