// Wake-on-LAN: the MAC address text parser and the magic packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorn::wol {

// A parsed hardware address: 6 (EUI-48), 8 (EUI-64) or 20 bytes
// (IP over InfiniBand).
struct HardwareAddress {
  std::array<std::uint8_t, 20> bytes{};
  std::size_t size = 0;
};

// Parses a MAC address text: groups of two hexadecimal digits (either case)
// joined by ":" or by "-", the same separator throughout, or groups of four
// digits joined by ".". Returns the refusal text, or an empty text when the
// address was parsed into `out`.
std::string parse_mac(std::string_view text, HardwareAddress& out);

inline constexpr std::size_t magic_packet_size = 102;
using MagicPacket = std::array<std::uint8_t, magic_packet_size>;

// Six 0xFF bytes followed by the six address bytes repeated sixteen times.
// Only a 48-bit address makes a packet. Returns the refusal text, or an
// empty text when `packet` was filled in.
std::string build_magic_packet(std::string_view mac_text, MagicPacket& packet);

}  // namespace dorn::wol
