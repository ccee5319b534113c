#include <gtest/gtest.h>

#include <string>

#include "platform/http2/connection.h"

namespace {

using dorn::http2::check_client_preface;
using dorn::http2::PrefaceCheck;

TEST(ClientPreface, JudgedOnceEnoughHasCome) {
  const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  auto frame = [](int length, int type, int flags) {
    std::string h{static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                  static_cast<char>(type), static_cast<char>(flags)};
    return h + std::string(4, '\0');
  };
  const std::string settings6 = frame(6, 4, 0) + std::string("\x00\x05\x00\x00\x40\x00", 6);
  struct Case {
    const char* name;
    std::string bytes;
    PrefaceCheck want;
  } cases[] = {
      {"nothing", "", PrefaceCheck::partial},
      {"16 bytes of another protocol", "GET / HTTP/1.1\r\n", PrefaceCheck::partial},
      {"24 bytes of another protocol", "GET / HTTP/1.1\r\nHost: a\r\n", PrefaceCheck::failed},
      {"the magic", magic, PrefaceCheck::partial},
      {"half a frame header", magic + frame(6, 4, 0).substr(0, 4), PrefaceCheck::partial},
      {"SETTINGS without its payload", magic + frame(6, 4, 0), PrefaceCheck::partial},
      {"whole SETTINGS", magic + settings6, PrefaceCheck::done},
      {"empty SETTINGS and more behind it", magic + frame(0, 4, 0) + frame(0, 6, 0), PrefaceCheck::done},
      {"PING first", magic + frame(8, 6, 0), PrefaceCheck::failed},
      {"SETTINGS acknowledgement first", magic + frame(0, 4, 1), PrefaceCheck::failed},
      {"SETTINGS past the default frame size", magic + frame(16385, 4, 0), PrefaceCheck::failed},
      {"SETTINGS at the default frame size", magic + frame(16384, 4, 0), PrefaceCheck::partial},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(check_client_preface({p, c.bytes.size()}), c.want) << c.name;
  }
}

}  // namespace
