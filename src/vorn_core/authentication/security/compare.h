// Secret comparison whose time does not depend on where two values differ:
// a client secret or a whitelisted key is never compared byte by byte with
// an early exit an attacker could time.
#pragma once

#include "toolkit/toolkit.h"

#include <string_view>

namespace vorn::secrets {

// The UTF-8 bytes of an exact str; `held` keeps them alive when the text has
// lone surrogates and needs the lossless "surrogatepass" form.
inline std::string_view utf8_of(nb::handle text, nb::object &held) {
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        held = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        char *bytes;
        if (PyBytes_AsStringAndSize(held.ptr(), &bytes, &size) < 0)
            throw nb::python_error();
        return {bytes, (size_t) size};
    }
    return {data, (size_t) size};
}

// `given == expected`, the same answer: exact texts compare by their UTF-8
// bytes (equal exactly when the texts are) in time that depends only on the
// lengths; anything else goes through ==.
inline bool equal(nb::handle given, nb::handle expected) {
    if (!PyUnicode_CheckExact(given.ptr()) || !PyUnicode_CheckExact(expected.ptr()))
        return truthy(checked(PyObject_RichCompare(given.ptr(), expected.ptr(), Py_EQ)));
    nb::object held_given, held_expected;
    std::string_view a = utf8_of(given, held_given), b = utf8_of(expected, held_expected);
    // Runs over the expected length whatever the given one is.
    const volatile unsigned char *left = (const unsigned char *) (a.size() == b.size() ? a.data() : b.data());
    const volatile unsigned char *right = (const unsigned char *) b.data();
    unsigned char difference = a.size() != b.size();
    for (size_t i = 0; i < b.size(); ++i)
        difference |= left[i] ^ right[i];
    return difference == 0;
}

// `given in items`, the same answer, comparing with every item: no early
// exit tells which item (or how much of one) matched.
inline bool any_equal(nb::handle given, nb::handle items) {
    bool found = false;
    for (nb::handle item : items)
        found |= equal(given, item);
    return found;
}

}  // namespace vorn::secrets
