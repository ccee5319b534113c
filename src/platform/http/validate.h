// Character rules of HTTP/1.x request heads (RFC 7230, RFC 3986).
#pragma once

#include <string_view>

namespace dorn::http {

// A non-empty token: only the tchar bytes of RFC 7230.
bool is_token(std::string_view s);

// A field value without control bytes (horizontal tab allowed) and DEL.
bool is_valid_field_value(std::string_view s);

// A Host field value made only of the bytes a host and port may hold:
// letters, digits, "-._~", "!$&'()*+,;=", ":", "[", "]" and "%". Empty is valid.
bool is_valid_host(std::string_view s);

}  // namespace dorn::http
