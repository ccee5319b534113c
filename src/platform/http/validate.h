// Character rules of HTTP/1.x request heads (RFC 7230, RFC 3986).
#pragma once

#include <string_view>

namespace dorn::http {

// One tchar byte of RFC 7230, and a non-empty token made only of them.
bool is_token_char(unsigned char c);
bool is_token(std::string_view s);

// The text without blanks and tabs at either end (optional white space).
std::string_view trim_ows(std::string_view s);

// A field value without control bytes (horizontal tab allowed) and DEL.
bool is_valid_field_value(std::string_view s);

// A Host field value made only of the bytes a host and port may hold:
// letters, digits, "-._~", "!$&'()*+,;=", ":", "[", "]" and "%". Empty is valid.
bool is_valid_host(std::string_view s);

}  // namespace dorn::http
