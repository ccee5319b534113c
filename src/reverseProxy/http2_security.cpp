#include "reverseProxy/http2_security.h"

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>

namespace dorn::reverseProxy {

namespace {

// The block list names every suite registered by 2015 except those with an
// ephemeral key exchange and an AEAD cipher. Registered suites of that time
// lie in 0x0000-0x00C5 and 0xC001-0xC0AF; these are the exceptions there.
constexpr std::uint16_t allowed[] = {
    0x009E, 0x009F, 0x00A2, 0x00A3, 0x00AA, 0x00AB,                  // DHE GCM
    0xC02B, 0xC02C, 0xC02F, 0xC030,                                  // ECDHE GCM
    0xC052, 0xC053, 0xC056, 0xC057, 0xC05C, 0xC05D, 0xC060, 0xC061,  // (EC)DHE ARIA GCM
    0xC06C, 0xC06D,                                                  // DHE PSK ARIA GCM
    0xC07C, 0xC07D, 0xC080, 0xC081, 0xC086, 0xC087, 0xC08A, 0xC08B,  // (EC)DHE Camellia GCM
    0xC090, 0xC091,                                                  // DHE PSK Camellia GCM
    0xC09E, 0xC09F, 0xC0A2, 0xC0A3,                                  // DHE RSA CCM
    0xC0A6, 0xC0A7, 0xC0AA, 0xC0AB,                                  // DHE PSK CCM
    0xC0AC, 0xC0AD, 0xC0AE, 0xC0AF,                                  // ECDHE ECDSA CCM
};

}  // namespace

bool http2_blocked_suite(std::uint16_t code) {
  bool listed_range = code <= 0x00C5 || (code >= 0xC001 && code <= 0xC0AF);
  if (!listed_range) return false;
  if (code == 0) return true;  // TLS_NULL_WITH_NULL_NULL
  return std::find(std::begin(allowed), std::end(allowed), code) == std::end(allowed);
}

std::optional<std::string> http2_security_failure(const TlsState& tls) {
  if (tls.version < TLS1_2_VERSION) return std::string("TLS version too low");
  if (tls.version == TLS1_2_VERSION && http2_blocked_suite(tls.cipher_suite))
    return fmt::format("Prohibited TLS 1.2 Cipher Suite: {:x}", tls.cipher_suite);
  return std::nullopt;
}

}  // namespace dorn::reverseProxy
