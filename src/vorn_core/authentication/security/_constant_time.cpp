// Constant-time secret comparison: see _constant_time.h.
#include "vorn_core/authentication/security/_constant_time.h"

#include <string_view>

namespace vorn::constant_time {

namespace {

// The UTF-8 bytes of an exact str; `held` keeps them alive when the text has
// lone surrogates and needs the lossless "surrogatepass" form.
std::string_view lossless_utf8(nb::handle text, nb::object &held) {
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

}  // namespace

bool equal(nb::handle given, nb::handle expected) {
    if (!PyUnicode_CheckExact(given.ptr()) || !PyUnicode_CheckExact(expected.ptr()))
        return truthy(eq(given, expected));
    nb::object held_given, held_expected;
    std::string_view a = lossless_utf8(given, held_given), b = lossless_utf8(expected, held_expected);
    // Runs over the expected length whatever the given one is.
    const volatile unsigned char *left = (const unsigned char *) (a.size() == b.size() ? a.data() : b.data());
    const volatile unsigned char *right = (const unsigned char *) b.data();
    unsigned char difference = a.size() != b.size();
    for (size_t i = 0; i < b.size(); ++i)
        difference |= left[i] ^ right[i];
    return difference == 0;
}

bool any_equal(nb::handle given, nb::handle items) {
    bool found = false;
    for (nb::handle item : items)
        found |= equal(given, item);
    return found;
}

}  // namespace vorn::constant_time
