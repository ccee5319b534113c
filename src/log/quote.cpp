#include "log/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace dorn::log {
namespace {

// Decodes one UTF-8 sequence at the front of s. Returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable beyond ASCII: everything but the C1 controls, the format and
// separator characters that would make a log line ambiguous, and
// non-characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags and variation selectors
  if (cp >= 0xF0000) return false;
  return true;
}

// Bytes that stand for themselves in any of the forms: printable ASCII.
bool plain_byte(char c) { return c >= 0x20 && c < 0x7F; }

// Appends text with the escapes of quote; with quoted, double quotes and
// backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    if (plain_byte(text[0]) && (!quoted || (text[0] != '"' && text[0] != '\\'))) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    char32_t cp;
    std::size_t n = decode_utf8(text, cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(0, n));
        } else if (cp < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    text.remove_prefix(n);
  }
}

bool all_plain(std::string_view text) {
  for (char c : text)
    if (!plain_byte(c)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escape(std::string_view text) {
  if (all_plain(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  append_escaped(out, text, false);
  return out;
}

}  // namespace dorn::log

fmt::format_context::iterator fmt::formatter<dorn::log::Escaped>::format(const dorn::log::Escaped& e,
                                                                          fmt::format_context& ctx) const {
  if (dorn::log::all_plain(e.text)) return fmt::formatter<fmt::string_view>::format(e.text, ctx);
  return fmt::formatter<fmt::string_view>::format(dorn::log::escape(e.text), ctx);
}
