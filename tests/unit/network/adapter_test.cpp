/*
 * Runs tables of raw bytes through the two conversions of the adapter header. Address bytes go
 * through ipv4_of first, and dotted_decimal is called just on what it accepts, so a wrong text and
 * a wrong refusal show up as separate failures. Hardware bytes go straight to text.
 */
#include "network/adapter.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorn::network {
namespace {

TEST(Adapter, Ipv4Detection) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes address;
    const char* dotted;  // nullptr: not IPv4
  };
  // Sixteen bytes count as IPv4 when the first ten are zero and the next two are 0xff; the rows
  // with 0xfe in byte 11 or 1 in byte 9 each break that in one place.
  const Case cases[] = {
      {{192, 168, 1, 20}, "192.168.1.20"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 0, 7, 1}, "10.0.7.1"},  // no leading zeros
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 1, 2, 3}, nullptr},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, nullptr},  // IPv4-compatible is IPv6
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 1, 2, 3}, nullptr},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, nullptr},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, nullptr},
      {{10, 1, 2}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    auto v4 = ipv4_of(c.address);
    if (c.dotted == nullptr) {
      EXPECT_FALSE(v4.has_value()) << c.address.size();
    } else {
      // ASSERT, since dereferencing an empty optional below would be undefined.
      ASSERT_TRUE(v4.has_value()) << c.dotted;
      EXPECT_EQ(dotted_decimal(*v4), c.dotted);
    }
  }
}

TEST(Adapter, HardwareText) {
  using Bytes = std::vector<std::uint8_t>;
  // No bytes give no text, not a lone separator.
  EXPECT_EQ(hardware_text(Bytes{}), "");
  EXPECT_EQ(hardware_text(Bytes{0x02, 0xAB, 0x0c, 0xFF, 0x00, 0x09}), "02:ab:0c:ff:00:09");
  EXPECT_EQ(hardware_text(Bytes{0, 1, 2, 3, 4, 5, 6, 0xee}), "00:01:02:03:04:05:06:ee");
  EXPECT_EQ(hardware_text(Bytes{0x7f}), "7f");
}

}  // namespace
}  // namespace dorn::network
