// The chunk-size line of a chunked body, as both the listeners and the
// back-end clients read it. An accepted line holds no control byte but
// tabs, and announces the size its leading hex digits spell.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto n = dorn::http::parse_chunk_size_line(line);
  if (!n) return 0;
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
  std::uint64_t spelled = 0;
  for (char c : line) {
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) break;
    spelled = spelled * 16 + static_cast<std::uint64_t>(d);
  }
  if (spelled != *n) __builtin_trap();
  return 0;
}
