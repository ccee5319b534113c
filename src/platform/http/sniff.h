// Content-type detection by the rules of the WHATWG MIME Sniffing standard.
#pragma once

#include <string_view>

namespace dorn::http {

// How many leading bytes of a body the detection looks at.
inline constexpr std::size_t sniff_length = 512;

// The content type of data, judged from its first 512 bytes; one of the
// standard's types, else "text/plain; charset=utf-8" or
// "application/octet-stream".
std::string_view sniff_content_type(std::string_view data);

}  // namespace dorn::http
