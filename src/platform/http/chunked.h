// The framing lines of the chunked transfer coding (RFC 9112 section 7.1),
// read (see BodyDecoder for the whole body) and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/fields.h"

namespace dorn::http {

// The size that a chunk-size line (without its line end) announces: hex
// digits, then any number of extensions, each ";" and a token, optionally
// followed by "=" and a token or a quoted string, with blanks and tabs
// allowed around ";" and "=" and behind the size. nullopt for any other
// line and for a size that does not fit in 64 bits. Extensions carry no
// meaning here and are dropped, but checked all the same: peers read bytes
// such as a bare CR or a NUL inside them differently.
std::optional<std::uint64_t> parse_chunk_size_line(std::string_view line);

// The line that opens a chunk of size bytes ("1a2b\r\n"), held in place so
// that a chunk costs no allocation for it.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(std::uint64_t size);
  std::string_view text() const { return {bytes_, size_}; }

 private:
  char bytes_[20];  // 16 hex digits and the line end
  std::size_t size_ = 0;
};

// The line end that closes a chunk's data.
inline constexpr std::string_view chunk_end = "\r\n";

// Appends the last chunk and its trailer: "0", a line end, the field lines
// that for_each_field(emit) emits with emit(name, value) (append_field_line),
// and the empty line.
template <class ForEachField>
void append_last_chunk(std::string& out, ForEachField&& for_each_field) {
  out.append("0\r\n");
  for_each_field([&](std::string_view name, std::string_view value) { append_field_line(out, name, value); });
  out.append("\r\n");
}

}  // namespace dorn::http
