// The framing lines of the chunked transfer coding (RFC 9112 section 7.1).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorn::http {

// The size that a chunk-size line (without its line end) announces: hex
// digits, then any number of extensions, each ";" and a token, optionally
// followed by "=" and a token or a quoted string, with blanks and tabs
// allowed around ";" and "=" and behind the size. nullopt for any other
// line and for a size that does not fit in 64 bits. Extensions carry no
// meaning here and are dropped, but checked all the same: peers read bytes
// such as a bare CR or a NUL inside them differently.
std::optional<std::uint64_t> parse_chunk_size_line(std::string_view line);

}  // namespace dorn::http
