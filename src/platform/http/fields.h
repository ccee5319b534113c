// Field lines and field values of HTTP/1 messages (RFC 9112 section 5,
// RFC 9110 section 5.6): the pieces every head and trailer parser and
// writer of both directions shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/validate.h"

namespace dorn::http {

// A field line split at its first ":": the name as it stands and the value
// without optional white space at either end. False when there is no ":".
// Whether the name is a token and the value acceptable is for the caller's
// rules.
inline bool split_field_line(std::string_view line, std::string_view& name, std::string_view& value) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trim_ows(line.substr(colon + 1));
  return true;
}

// Calls f(element) for every non-empty element of a comma-separated list
// held by a field's values (null: none), each trimmed of the bytes in trim
// (blanks and tabs, the optional white space, unless told otherwise):
// "Connection", "Trailer", "Transfer-Encoding" and the like.
template <class F>
void for_each_list_element(const std::vector<std::string>* values, F&& f, std::string_view trim = " \t") {
  if (values == nullptr) return;
  for (std::string_view v : *values) {
    while (true) {
      auto comma = v.find(',');
      std::string_view piece = v.substr(0, comma);
      auto b = piece.find_first_not_of(trim);
      if (b != std::string_view::npos) f(piece.substr(b, piece.find_last_not_of(trim) - b + 1));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// The field names a list names ("Trailer"), in canonical form, in order,
// a name listed twice twice.
std::vector<std::string> list_names(const std::vector<std::string>* values);

// The length that "Content-Length" values declare: each value digits only
// (white space at either end aside) and within 64 bits, and all of them the
// same number (RFC 9110 section 8.6). nullopt for anything else.
std::optional<std::uint64_t> parse_content_length(const std::vector<std::string>& values);

// Appends "name: value" and a line end, a line break inside the value sent
// as a blank, so that no value can end the line or add one.
void append_field_line(std::string& out, std::string_view name, std::string_view value);

}  // namespace dorn::http
