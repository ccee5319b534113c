// Percent-encoding of request paths (RFC 3986).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorn::http {

// The standard escaping of a decoded path: letters, digits, "-._~" and
// "$&+,/:;=@" stay as they are; every other byte becomes %XX (upper-case hex).
std::string escape_path(std::string_view path);

// Decodes %XX sequences; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> unescape_path(std::string_view escaped);

}  // namespace dorn::http
