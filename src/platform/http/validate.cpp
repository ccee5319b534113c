/*
 * Decides which bytes may stand in field names, field values and hosts. The checks look at bytes
 * one by one, not at their arrangement, so is_valid_host accepts "a:b:c".
 */
#include "platform/http/validate.h"

#include <array>

namespace dorn::http {
namespace {

constexpr bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_token_char(unsigned char c) {
  // Asked for every byte of every field name: one look-up in a table.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    // Filled at compile time for all 256 byte values, so no index can miss. Byte 0 stays false:
    // the view leaves out the literal's closing zero.
    for (int c = 0; c < 256; ++c)
      t[c] = alnum(static_cast<unsigned char>(c)) ||
             std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    return t;
  }();
  return table[c];
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_valid_field_value(std::string_view s) {
  // Read as unsigned, bytes from 0x80 up pass; as a signed char they would be negative and fall
  // under 0x20.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_valid_host(std::string_view s) {
  for (unsigned char c : s)
    if (!alnum(c) && std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace dorn::http
