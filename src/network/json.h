// The JSON text of the interface listing.
#pragma once

#include <string>
#include <string_view>

#include "network/adapter.h"

namespace dorn::network {

// Appends `value` as a JSON string: quotes and backslashes escaped, \n \r
// \t, other control bytes as \u00xx, <, > and & as \u003c \u003e \u0026
// (safe inside HTML), U+2028 and U+2029 escaped, and each byte that is not
// part of valid UTF-8 as \ufffd.
void append_json_string(std::string& out, std::string_view value);

// "null" for an absent sequence, otherwise an array of
// {"name":..,"ipAddress":..,"macAddress":..} objects without white space.
std::string encode_json(const Interfaces& interfaces);

}  // namespace dorn::network
