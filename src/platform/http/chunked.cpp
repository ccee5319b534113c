/*
 * Reads a chunk's size line in one forward pass and writes such a line for output. The parser's
 * small scanners share one cursor, so each starts where the last one stopped, and a size comes
 * back only once the whole line is used up.
 */
#include "platform/http/chunked.h"

#include "platform/http/validate.h"

namespace dorn::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds "A" to "F" onto "a" to "f"; digits have already returned.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a quoted string may hold as they are (qdtext), and behind a
// backslash (quoted-pair).
bool is_qdtext(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}
bool is_quotable(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

std::optional<std::uint64_t> parse_chunk_size_line(std::string_view line) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  std::uint64_t size = 0;
  for (int d; i < n && (d = hex_value(line[i])) >= 0; ++i) {
    // Tests the top four bits, which the shift would push out: sixteen "f" digits pass, a
    // seventeenth is refused, and leading zeros never count.
    if (size >> 60) return std::nullopt;  // one more digit would not fit
    size = size << 4 | static_cast<std::uint64_t>(d);
  }
  if (i == 0) return std::nullopt;

  auto skip_blanks = [&] {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(line[i]))) ++i;
    return i > start;
  };
  auto quoted = [&] {
    ++i;  // the opening quote
    while (i < n) {
      auto c = static_cast<unsigned char>(line[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 == n || !is_quotable(static_cast<unsigned char>(line[i + 1]))) return false;
        // Steps over both bytes, so an escaped quote does not end the string.
        i += 2;
      } else if (is_qdtext(c)) {
        ++i;
      } else {
        return false;
      }
    }
    return false;
  };

  while (true) {
    skip_blanks();
    if (i == n) return size;
    if (line[i] != ';') return std::nullopt;
    ++i;
    skip_blanks();
    if (!token()) return std::nullopt;
    skip_blanks();
    if (i < n && line[i] == '=') {
      ++i;
      skip_blanks();
      // Once "=" is seen a value must follow: "5;a" gives 5, "5;a=" gives nullopt.
      if (!(i < n && line[i] == '"' ? quoted() : token())) return std::nullopt;
    }
  }
}

ChunkSizeLine::ChunkSizeLine(std::uint64_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  char reversed[16];
  std::size_t n = 0;
  // Runs at least once, so 0 yields "0"; 0x1a2b is stored as "b2a1" and then copied backwards.
  do {
    reversed[n++] = digits[size & 0xF];
    size >>= 4;
  } while (size != 0);
  while (n > 0) bytes_[size_++] = reversed[--n];
  bytes_[size_++] = '\r';
  bytes_[size_++] = '\n';
}

}  // namespace dorn::http
