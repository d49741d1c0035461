// Unpadded URL-safe base64 of text, for the segments of client and user keys.
//
// Both directions give exactly what the standard base64 module gives. Text
// made only of alphabet characters (every segment a key codec writes) is
// handled natively; anything else takes the standard module's lenient path,
// so its skipping rules and its errors stay the library's own.
#include "toolkit/toolkit.h"

#include <array>

using namespace vorn;

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in a segment; "+" and "/" read like "-" and "_", as the
// URL-safe decoder maps them; -1 for anything else.
std::array<signed char, 256> make_values() {
    std::array<signed char, 256> values;
    values.fill(-1);
    for (int i = 0; i < 64; ++i)
        values[(unsigned char) alphabet[i]] = (signed char) i;
    values['+'] = 62;
    values['/'] = 63;
    return values;
}
const std::array<signed char, 256> values = make_values();

nb::object encode_base64(Call &call) {
    std::string bytes(utf8(nb::str(call[0])));
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char) bytes[i] << 16 | (unsigned char) bytes[i + 1] << 8 | (unsigned char) bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        unsigned v = (unsigned char) bytes[i] << 16 | (rest == 2 ? (unsigned char) bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        if (rest == 2)
            out += alphabet[v >> 6 & 63];
    }
    return nb::str(out.data(), out.size());
}

// Decodes a segment of alphabet characters whose length is not 4k+1; false
// when the text needs the standard decoder's lenient rules or its errors.
// The text is read in place through the C API: every API-key check decodes
// its segments here.
bool decode_plain(nb::handle text, std::string &out) {
    if (!PyUnicode_CheckExact(text.ptr()))
        return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();   // lone surrogates: let the standard path raise its own error
        return false;
    }
    if (size % 4 == 1)
        return false;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (values[(unsigned char) data[i]] < 0)
            return false;
    out.reserve((size_t) size * 3 / 4);
    unsigned bits = 0;
    int count = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        bits = bits << 6 | (unsigned) values[(unsigned char) data[i]];
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += (char) (bits >> count & 0xFF);
        }
    }
    // Low bits left in a partial group are ignored, as the standard decoder does.
    return true;
}

nb::object decode_base64(Call &call) {
    nb::handle text = call[0];
    std::string bytes;
    if (decode_plain(text, bytes))
        return checked(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t) bytes.size(), "strict"));
    // The standard way: pad to a multiple of four (four "=" for a length
    // that is one already; the decoder ignores them), decode leniently.
    size_t length = nb::len(text);
    nb::object padded = text + nb::str(std::string(4 - length % 4, '=').c_str());
    nb::object decoded = module_global(call, "base64").attr("urlsafe_b64decode")(padded);
    return decoded.attr("decode")("utf-8");
}

}  // namespace

VORN_MODULE(vorn_core_authentication_common_base64_helper, "vorn_core.authentication.common.base64_helper",
            "Base64 helper.") {
    using py::str;
    m.attr("base64") = import("base64");
    import_into(m, "typing", {"Any"});
    Function("encode_base64", {arg("to_encode", m.attr("Any"))}, encode_base64)
        .doc("Encode base64.\n"
             "\n"
             "This function will trim the '=' padding.\n"
             "\n"
             "Args:\n"
             "    to_encode (Any): The value to encode; its text form is encoded as UTF-8.\n"
             "\n"
             "Returns:\n"
             "    str: The URL-safe base64 text without padding.\n")
        .returns(str)
        .define(m);
    Function("decode_base64", {arg("to_decode", str)}, decode_base64)
        .doc("Decode base64.\n"
             "\n"
             "Note that the string will be padded with '=' to make it a multiple of 4.\n"
             "\n"
             "Args:\n"
             "    to_decode (str): The URL-safe base64 text, with or without padding.\n"
             "\n"
             "Returns:\n"
             "    str: The decoded text.\n")
        .returns(str)
        .define(m);
}
