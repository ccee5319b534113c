#include "reverseProxy/tls_suites.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace dorn::reverseProxy {

namespace {

// Probes one name in a throwaway context. Level 0 keeps the security level from ruling a suite
// out, and clearing the error queue stops a failed probe from being taken for a later TLS error on
// this thread.
bool library_has(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  SSL_CTX_set_security_level(ctx, 0);
  bool ok = SSL_CTX_set_cipher_list(ctx, name) == 1;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::string build_tls12(bool chacha_first) {
  std::string list;
  auto add = [&](const CipherSuite& s) {
    if (!library_has(s.name)) return;
    if (!list.empty()) list += ':';
    list += s.name;
  };
  if (chacha_first) {
    add(tls12_suites[4]);
    add(tls12_suites[5]);
  }
  // Indexes 4 and 5 are skipped once they lead, so neither is listed twice.
  for (std::size_t i = 0; i < tls12_suites.size(); ++i)
    if (!chacha_first || (i != 4 && i != 5)) add(tls12_suites[i]);
  return list;
}

std::string build_tls13(bool chacha_first) {
  std::string list;
  auto add = [&](const CipherSuite& s) {
    if (!list.empty()) list += ':';
    list += s.name;
  };
  if (chacha_first) add(tls13_suites[2]);
  add(tls13_suites[0]);
  add(tls13_suites[1]);
  if (!chacha_first) add(tls13_suites[2]);
  return list;
}

}  // namespace

const std::string& tls12_cipher_list(bool chacha_first) {
  static const std::string table_order = build_tls12(false);
  static const std::string chacha_order = build_tls12(true);
  return chacha_first ? chacha_order : table_order;
}

const std::string& tls13_cipher_list(bool chacha_first) {
  static const std::string table_order = build_tls13(false);
  static const std::string chacha_order = build_tls13(true);
  return chacha_first ? chacha_order : table_order;
}

bool host_has_aes_gcm_hardware() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#else
  return false;
#endif
}

bool chacha_first_for(std::span<const unsigned char> client_suites, std::size_t stride, bool aes_gcm_hardware) {
  if (!aes_gcm_hardware) return true;
  if (stride < 2) return true;
  // A trailing partial code is ignored, and codes in neither table are passed over. With stride 3,
  // 00 C0 2F gives 0xC02F, an AES-GCM row, so the answer is false.
  for (std::size_t i = 0; i + stride <= client_suites.size(); i += stride) {
    if (stride == 3 && client_suites[i] != 0) continue;  // an SSLv2-only code
    auto code = static_cast<std::uint16_t>(client_suites[i + stride - 2] << 8 | client_suites[i + stride - 1]);
    for (const auto& s : tls12_suites)
      if (s.code == code) return !s.aes_gcm;
    for (const auto& s : tls13_suites)
      if (s.code == code) return !s.aes_gcm;
  }
  return true;
}

int preferred_group_nid(std::span<const unsigned char> ext) {
  struct Group {
    std::uint16_t code;
    int nid;
  };
  static constexpr Group ours[] = {{0x001D, NID_X25519},
                                   {0x0017, NID_X9_62_prime256v1},
                                   {0x0018, NID_secp384r1},
                                   {0x0019, NID_secp521r1}};
  if (ext.size() < 2) return 0;
  // Clamped to the bytes present: a stated length of 8 with 4 bytes following reads 4.
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(ext[0] << 8 | ext[1]), ext.size() - 2);
  auto list = ext.subspan(2, len);
  // Our order decides, not the client's: 0x0017 before 0x001D still yields X25519.
  for (const auto& g : ours)
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
      if ((list[i] << 8 | list[i + 1]) == g.code) return g.nid;
  return 0;
}

bool apply_shared_policy(SSL_CTX* ctx) {
  // The system's defaults would forbid TLS 1.0/1.1 and SHA-1 suites.
  SSL_CTX_set_security_level(ctx, 0);
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, tls12_cipher_list(false).c_str()) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, tls13_cipher_list(false).c_str()) == 1 &&
            SSL_CTX_set1_groups_list(ctx, tls_groups) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // No SSL_MODE_RELEASE_BUFFERS: freeing and allocating the record buffers
  // around every record was a large share of the CPU per request; an idle
  // connection gives them back in TlsStream::wait_readable instead.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ERR_clear_error();
  return ok;
}

}  // namespace dorn::reverseProxy
