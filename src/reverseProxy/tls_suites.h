// The cipher suites, groups and versions that the TLS listeners and the
// TLS back-end clients share, and the per-connection order switch.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <openssl/ssl.h>

namespace dorn::reverseProxy {

struct CipherSuite {
  std::uint16_t code;  // IANA code
  const char* name;    // OpenSSL's name
  bool aes_gcm;
};

// TLS 1.0 to 1.2, in the listener's order. Rows the TLS library lacks
// (3DES on some builds) stay in the table and are simply not offered.
inline constexpr std::array<CipherSuite, 16> tls12_suites{{
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", true},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", true},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false},
    {0xC009, "ECDHE-ECDSA-AES128-SHA", false},
    {0xC013, "ECDHE-RSA-AES128-SHA", false},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA", false},
    {0xC014, "ECDHE-RSA-AES256-SHA", false},
    {0x009C, "AES128-GCM-SHA256", true},
    {0x009D, "AES256-GCM-SHA384", true},
    {0x002F, "AES128-SHA", false},
    {0x0035, "AES256-SHA", false},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA", false},
    {0x000A, "DES-CBC3-SHA", false},
}};

inline constexpr std::array<CipherSuite, 3> tls13_suites{{
    {0x1301, "TLS_AES_128_GCM_SHA256", true},
    {0x1302, "TLS_AES_256_GCM_SHA384", true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", false},
}};

inline constexpr const char* tls_groups = "X25519:P-256:P-384:P-521";

// OpenSSL cipher strings. chacha_first moves the ChaCha20-Poly1305 suites
// to the front (rows 5 and 6 for TLS 1.2, the last suite for TLS 1.3).
const std::string& tls12_cipher_list(bool chacha_first);
const std::string& tls13_cipher_list(bool chacha_first);

// Whether the host computes AES-GCM in hardware (AES and carry-less
// multiply instructions).
bool host_has_aes_gcm_hardware();

// The table order holds when the host has AES-GCM hardware and the first
// suite of the client's list that the listener knows (TLS 1.0 to 1.3
// tables) is an AES-GCM suite; otherwise ChaCha20 goes first.
// client_suites: the codes from the ClientHello, big-endian, `stride` bytes
// each (2; 3 for an SSLv2-format hello, whose TLS codes have a zero first
// byte).
bool chacha_first_for(std::span<const unsigned char> client_suites, std::size_t stride, bool aes_gcm_hardware);

// The first of the listener's groups that the client supports, from the
// ClientHello's supported_groups extension body (2-byte length, then
// 2-byte codes): its OpenSSL NID, or 0 when there is none.
int preferred_group_nid(std::span<const unsigned char> supported_groups_ext);

// Sets what the listeners and the back-end clients share on a context:
// TLS 1.0 to 1.3, the suites above in table order and the groups, no
// compression and no renegotiation, and the record buffers kept while a
// connection is busy. False when OpenSSL refused a setting.
bool apply_shared_policy(SSL_CTX* ctx);

}  // namespace dorn::reverseProxy
