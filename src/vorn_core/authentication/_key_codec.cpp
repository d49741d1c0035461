// The key codecs' shared steps: see _key_codec.h.
#include "vorn_core/authentication/_key_codec.h"

namespace vorn::key_codec {

nb::object generate_secret(Call &call, const char *length_attr) {
    // The length attribute is read through self at each call, so a subclass's override applies.
    // token_urlsafe takes a byte count, so the text it returns is longer than that count.
    return module_global(call, "secrets").attr("token_urlsafe")(call[0].attr(length_attr));
}

nb::object build_key(Call &call, const char *prefix_attr, const char *name_field) {
    nb::handle self = call[0], record = call[1];
    nb::object encode = module_global(call, "encode_base64");
    nb::list segments;
    // The segments go in the order id, name, secret, which is the order parse_key reads back by
    // index 0, 1 and 2.
    segments.append(encode(record.attr("id")));
    segments.append(encode(record.attr(name_field)));
    segments.append(record.attr("secret"));
    nb::object joined = self.attr("DELIMITER").attr("join")(segments);
    // The prefix is joined to the first segment with no delimiter between them, which is why
    // segmentize skips it by length.
    return self.attr(prefix_attr) + joined;
}

nb::object segmentize(Call &call, const char *prefix_attr, nb::handle error_type, const char *message) {
    nb::handle self = call[0], key = call[1];
    // The prefix is skipped by its length, never compared.
    nb::object prefix = self.attr(prefix_attr);
    nb::object skip = nb::int_(nb::len(prefix));
    nb::object rest = key[nb::slice(skip, nb::none(), nb::none())];
    nb::object pieces = rest.attr("split")(self.attr("DELIMITER"));
    // Only a minimum is checked, so extra pieces pass and parse_key reads the first three. For
    // example, with a three-character prefix and "." as DELIMITER, "xyzA.B.C" gives ["A", "B",
    // "C"], while "xyzA.B" gives two pieces and raises.
    if (nb::len(pieces) < 3)
        raise_instance(nb::borrow(error_type)(message));
    return pieces;
}

nb::object parse_key(Call &call, nb::handle record_type, const char *name_field) {
    // The call goes through self._segmentize, so a subclass's override of it is used.
    nb::object segments = call[0].attr("_segmentize")(call[1]);
    nb::object decode = module_global(call, "decode_base64");
    nb::object id_text = decode(segments[nb::int_(0)]);
    nb::object name = decode(segments[nb::int_(1)]);
    nb::object secret = segments[nb::int_(2)];
    // A malformed id text makes UUID raise, which is a failure that parse_key_or_raise wraps.
    nb::object id = module_global(call, "UUID")(id_text);
    return nb::borrow(record_type)(nb::arg("id") = id, nb::arg(name_field) = name, nb::arg("secret") = secret);
}

nb::object parse_key_or_raise(Call &call, nb::handle record_type, const char *name_field, nb::handle error_type,
                              bool own_passes) {
    try {
        return parse_key(call, record_type, name_field);
    } catch (nb::python_error &error) {
        // Errors outside the Exception family pass unchanged, and so does error_type itself when
        // own_passes is set.
        if (!error.matches(PyExc_Exception) || (own_passes && error.matches(error_type)))
            throw;
        // The new error carries the original's text and is chained from it.
        raise_instance(nb::borrow(error_type)(nb::str(error.value())), error.value());
    }
}

}  // namespace vorn::key_codec
