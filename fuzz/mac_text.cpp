// The MAC address text parser and the magic packet built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/wol/magic_packet.h"

using namespace dorn::wol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HardwareAddress addr;
  std::string refusal = parse_mac(text, addr);
  if (refusal.empty() && addr.size != 6 && addr.size != 8 && addr.size != 20) __builtin_trap();

  MagicPacket packet{};
  std::string built = build_magic_packet(text, packet);
  if (built.empty()) {
    // Only a parsed 48-bit address makes a packet, and it is that address.
    if (!refusal.empty() || addr.size != 6) __builtin_trap();
    for (int i = 0; i < 6; ++i)
      if (packet[i] != 0xFF) __builtin_trap();
    for (int rep = 0; rep < 16; ++rep)
      for (int i = 0; i < 6; ++i)
        if (packet[6 + rep * 6 + i] != addr.bytes[i]) __builtin_trap();
  }
  return 0;
}
