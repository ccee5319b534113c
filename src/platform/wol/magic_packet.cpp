/*
 * Turns MAC address text into bytes and lays them out as a Wake-on-LAN packet. The text's length
 * and first separator fix the form and byte count before any digit is decoded. Refusals travel
 * back as text, and the caller's output is written only once the address has been accepted.
 */
#include "platform/wol/magic_packet.h"

#include <algorithm>

namespace dorn::wol {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits at the start of `s`, followed by `separator` or by
// the end of the text.
bool byte_at(std::string_view s, char separator, std::uint8_t& out) {
  if (s.size() < 2) return false;
  if (s.size() > 2 && s[2] != separator) return false;
  int hi = hex_value(s[0]);
  int lo = hex_value(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

bool valid_size(std::size_t n) { return n == 6 || n == 8 || n == 20; }

bool parse(std::string_view s, HardwareAddress& out) {
  // 14 is the shortest accepted text, three dotted groups such as 0011.2233.4455; it also keeps
  // the reads of s[2] and s[4] in range.
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return false;
    // One more separator would make every group three characters: 17 characters give 18 / 3 = 6
    // bytes.
    std::size_t n = (s.size() + 1) / 3;
    // Checked before the loop, so that no index passes the 20-byte array.
    if (!valid_size(n)) return false;
    for (std::size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!byte_at(s.substr(x), s[2], out.bytes[i])) return false;
    }
    out.size = n;
    return true;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return false;
    // Each five-character group carries two bytes: 14 characters give 2 * 15 / 5 = 6.
    std::size_t n = 2 * (s.size() + 1) / 5;
    if (!valid_size(n)) return false;
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first byte of a group is always followed by the second.
      if (!byte_at(s.substr(x, 2), '\0', out.bytes[i])) return false;
      if (!byte_at(s.substr(x + 2), '.', out.bytes[i + 1])) return false;
    }
    out.size = n;
    return true;
  }
  return false;
}

}  // namespace

std::string parse_mac(std::string_view text, HardwareAddress& out) {
  HardwareAddress parsed;
  if (!parse(text, parsed)) {
    if (text.empty()) return "invalid MAC address";
    std::string refusal = "address ";
    refusal.append(text);
    refusal += ": invalid MAC address";
    return refusal;
  }
  out = parsed;
  return {};
}

std::string build_magic_packet(std::string_view mac_text, MagicPacket& packet) {
  HardwareAddress mac;
  if (std::string refusal = parse_mac(mac_text, mac); !refusal.empty()) return refusal;
  // The parser also accepts 8 and 20 bytes.
  if (mac.size != 6) return "invalid EUI-48 MAC address";
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t rep = 0; rep < 16; ++rep) {
    // The last copy starts at 6 + 15 * 6 = 96 and ends exactly at 102.
    std::copy_n(mac.bytes.begin(), 6, packet.begin() + 6 + rep * 6);
  }
  return {};
}

}  // namespace dorn::wol
