/*
 * Checks the way from a typed hardware address to a Wake-on-LAN packet. Both functions return an
 * empty string on success and the refusal text otherwise, and fill their second argument. Parsing
 * accepts more lengths than a packet can use, so the packet tests cover both kinds of refusal and
 * the last test looks at the parser alone.
 */
#include "platform/wol/magic_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorn::wol {
namespace {

TEST(MagicPacket, EveryAcceptedFormGivesTheSamePacket) {
  MagicPacket expected;
  const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (int i = 0; i < 6; ++i) expected[i] = 0xFF;
  for (int rep = 0; rep < 16; ++rep) {
    // The copies follow the six 0xFF bytes without gaps: copy 0 fills bytes 6 to 11, and copy 15
    // ends at byte 6 + 90 + 5 = 101, 102 bytes in all.
    for (int i = 0; i < 6; ++i) expected[6 + rep * 6 + i] = mac[i];
  }
  for (const char* text : {"00:11:22:33:44:55", "00-11-22-33-44-55", "0011.2233.4455"}) {
    // Fresh and zeroed for each text, so bytes left by an earlier form cannot make the comparison
    // pass.
    MagicPacket packet{};
    EXPECT_EQ(build_magic_packet(text, packet), "") << text;
    EXPECT_EQ(packet, expected) << text;
  }

  MagicPacket lower{}, upper{};
  // This address has hex letters, which the one above lacks, so it can show that letter case makes
  // no difference.
  ASSERT_EQ(build_magic_packet("0a:bc:de:f0:12:3d", lower), "");
  for (const char* text : {"0A:BC:DE:F0:12:3D", "0A-BC-DE-F0-12-3D", "0ABC.DEF0.123D", "0aBc.DeF0.123d"}) {
    ASSERT_EQ(build_magic_packet(text, upper), "") << text;
    EXPECT_EQ(upper, lower) << text;
  }
}

TEST(MagicPacket, RefusedTexts) {
  struct Case {
    const char* text;
    const char* refusal;
  };
  // A text that does not parse is repeated in the refusal, except the empty one, which has nothing
  // to repeat. One that parses to 8 or 20 bytes gets the EUI-48 message without the text.
  // Separators may not be mixed, and twelve bare digits are refused.
  const Case cases[] = {
      {"", "invalid MAC address"},
      {"00-11-22:33:44:55", "address 00-11-22:33:44:55: invalid MAC address"},
      {"00:11:22-33-44-55", "address 00:11:22-33-44-55: invalid MAC address"},
      {"001122334455", "address 001122334455: invalid MAC address"},
      {"00112233445566", "address 00112233445566: invalid MAC address"},
      {"00:11:22:33:44", "address 00:11:22:33:44: invalid MAC address"},  // too short
      {"00:11:22:33:44:5g", "address 00:11:22:33:44:5g: invalid MAC address"},
      {"00:11:22:33:44:55:", "address 00:11:22:33:44:55:: invalid MAC address"},
      {"0:11:22:33:44:55:6", "address 0:11:22:33:44:55:6: invalid MAC address"},
      {"00:11:22:33:44:55:66", "address 00:11:22:33:44:55:66: invalid MAC address"},  // 7 bytes
      {"0011.2233.4455.", "address 0011.2233.4455.: invalid MAC address"},
      {"0011.2233:4455", "address 0011.2233:4455: invalid MAC address"},
      {" 00:11:22:33:44:55", "address  00:11:22:33:44:55: invalid MAC address"},
      {"00:11:22:33:44:55 ", "address 00:11:22:33:44:55 : invalid MAC address"},
      // EUI-64 and 20-byte forms parse but make no magic packet.
      {"00:11:22:33:44:55:66:77", "invalid EUI-48 MAC address"},
      {"00-11-22-33-44-55-66-77", "invalid EUI-48 MAC address"},
      {"0011.2233.4455.6677", "invalid EUI-48 MAC address"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", "invalid EUI-48 MAC address"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001", "invalid EUI-48 MAC address"},
  };
  for (const Case& c : cases) {
    MagicPacket packet{};
    // The quotes make a leading or trailing space visible in a failure message.
    EXPECT_EQ(build_magic_packet(c.text, packet), c.refusal) << '"' << c.text << '"';
  }
}

TEST(MagicPacket, ParserKeepsLongFormsInOrder) {
  HardwareAddress mac;
  ASSERT_EQ(parse_mac("0011.2233.4455.6677", mac), "");
  ASSERT_EQ(mac.size, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(mac.bytes.begin(), mac.bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  // Parses into the object that still holds the 8-byte address, so the size has to be set anew.
  // Byte 4 is the fifth pair, "fe", and byte 19 the last.
  ASSERT_EQ(parse_mac("00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", mac), "");
  EXPECT_EQ(mac.size, 20u);
  EXPECT_EQ(mac.bytes[4], 0xfe);
  EXPECT_EQ(mac.bytes[19], 0x01);
}

}  // namespace
}  // namespace dorn::wol
