// What the key codecs share: the client API key and the user secret key are
// both a prefix and three segments (encoded id, encoded name, raw secret).
// Each function reads the codec's constants through `self` (call[0]), so a
// subclass may override them, and `caller_names` from the calling module's
// globals at each call.
#pragma once

#include "toolkit/toolkit.h"

namespace vorn::key_codec {

// What a codec module's body imports for these steps and passes to require_globals.
inline constexpr std::initializer_list<const char *> caller_names = {"UUID", "decode_base64", "encode_base64",
                                                                     "secrets"};

// secrets.token_urlsafe(self.<length_attr>)
nb::object generate_secret(Call &call, const char *length_attr);

// self.<prefix_attr> + self.DELIMITER.join([encode_base64(record.id),
// encode_base64(record.<name_field>), record.secret]), record = call[1].
nb::object build_key(Call &call, const char *prefix_attr, const char *name_field);

// key[len(self.<prefix_attr>):].split(self.DELIMITER), key = call[1]; fewer
// than three pieces raise error_type(message).
nb::object segmentize(Call &call, const char *prefix_attr, nb::handle error_type, const char *message);

// record_type(id=UUID(decode_base64(s[0])), <name_field>=decode_base64(s[1]),
// secret=s[2]) with s = self._segmentize(key), key = call[1]. The id text is
// parsed only after both segments decode, so errors come in that order.
nb::object parse_key(Call &call, nb::handle record_type, const char *name_field);

// parse_key, with every failure of the Exception family raised as a new
// error_type(text of the failure) from it. With `own_passes`, an error_type
// raised inside (the codec's own "too few segments") passes as it is.
nb::object parse_key_or_raise(Call &call, nb::handle record_type, const char *name_field, nb::handle error_type,
                              bool own_passes);

}  // namespace vorn::key_codec
