/*
 * Converts paths between decoded bytes and percent-encoded text, one byte at a time, with no
 * regard to UTF-8 or path segments.
 */
#include "platform/http/path.h"

namespace dorn::http {
namespace {

bool keep_in_path(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not kept, so text already escaped is escaped again: "%20" becomes "%2520".
    if (keep_in_path(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> unescape_path(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 equals the size, 2, and decoding
    // fails.
    if (i + 2 >= escaped.size()) return std::nullopt;
    int hi = hex_value(escaped[i + 1]), lo = hex_value(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 << 4 | 15, or 47, the byte "/". A "+" is copied as it is, not turned into a
    // blank.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace dorn::http
