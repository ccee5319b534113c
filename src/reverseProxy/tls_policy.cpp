#include "reverseProxy/tls_policy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/keystore.h"
#include "reverseProxy/tls_suites.h"
#include "reverseProxy/tls_tickets.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view plain_http_answer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::array<std::string_view, 5> plain_http_starts{"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

// Bytes of the first TLS record read before the SSL object is made.
constexpr std::size_t first_record_limit = 4096;

bool may_be_plain_http(std::string_view head) {
  for (auto w : plain_http_starts)
    if (w.starts_with(head)) return true;
  return false;
}

// What the OpenSSL callbacks of one listener context need; owned by the
// context (ex_data), so it lives as long as any connection made from it.
struct ListenerShared {
  TicketKeys tickets;
  bool aes_gcm_hardware = false;
};

int shared_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ListenerShared*>(ptr); });
  return index;
}

ListenerShared* shared_of(SSL* ssl) {
  return static_cast<ListenerShared*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), shared_index()));
}

int on_client_hello(SSL* ssl, int*, void*) {
  const ListenerShared* shared = shared_of(ssl);
  const unsigned char* suites = nullptr;
  std::size_t len = SSL_client_hello_get0_ciphers(ssl, &suites);
  std::size_t stride = SSL_client_hello_isv2(ssl) ? 3 : 2;
  if (chacha_first_for({suites, len}, stride, shared->aes_gcm_hardware)) {
    if (SSL_set_cipher_list(ssl, tls12_cipher_list(true).c_str()) != 1 ||
        SSL_set_ciphersuites(ssl, tls13_cipher_list(true).c_str()) != 1)
      return SSL_CLIENT_HELLO_ERROR;
  }
  // OpenSSL takes a TLS 1.3 key share in the client's order; narrowing the
  // groups of this connection to our first choice among the client's makes
  // it use that share, or ask for it (HelloRetryRequest), as it does for
  // TLS 1.2 under server preference.
  const unsigned char* groups = nullptr;
  std::size_t groups_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &groups, &groups_len) == 1) {
    int nid = preferred_group_nid({groups, groups_len});
    if (nid != 0 && SSL_set1_groups(ssl, &nid, 1) != 1) return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof(ours) - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

int on_ticket_key(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                  int encrypt) {
  ListenerShared* shared = shared_of(ssl);
  TicketKeys::Key key;
  bool newest = true;
  if (encrypt) {
    key = shared->tickets.current();
    std::memcpy(key_name, key.name.data(), key.name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
  } else {
    auto found = shared->tickets.find(key_name, newest);
    if (!found) return 0;  // unknown or expired: full handshake
    key = *found;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  int ok = encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv)
                   : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv);
  if (ok != 1) return -1;
  return newest ? 1 : 2;  // 2: accepted, but issue a ticket under the newest key
}

class TlsListener final : public TlsListenerPolicy {
 public:
  explicit TlsListener(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsListener() override { SSL_CTX_free(ctx_); }

  awaitable<TlsHandshake> handshake(tcp::socket s, const std::string& remote) override;

 private:
  SSL_CTX* ctx_;
};

awaitable<TlsHandshake> TlsListener::handshake(tcp::socket s, const std::string& remote) {
  auto fail = [&](const error_code& ec) { log::printf("http: TLS handshake error from {}: {}", remote, ec.message()); };

  // Until the client sends something the connection costs its socket only;
  // the SSL object is made once bytes are there. The first bytes are taken
  // off the socket here to tell plain HTTP apart; OpenSSL reads them again.
  error_code ec;
  s.non_blocking(true, ec);
  std::array<char, 5> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    auto [werr] = co_await s.async_wait(tcp::socket::wait_read, use_tuple);
    if (werr) {
      ec = werr;
      break;
    }
    std::size_t n = s.read_some(asio::buffer(head.data() + have, head.size() - have), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;
    have += n;
    if (!may_be_plain_http({head.data(), have})) break;
  }
  if (have == 0) {
    fail(ec);
    co_return TlsHandshake{};
  }
  std::string_view first(head.data(), have);
  if (have == head.size() && may_be_plain_http(first)) {
    s.non_blocking(false, ec);
    co_await asio::async_write(s, asio::buffer(plain_http_answer), use_tuple);
    s.close(ec);
    co_return TlsHandshake{};
  }

  // The rest of the first record (the ClientHello, up to a few KB) is read
  // here too, so a client that stops half-way through it still holds no
  // more than its socket and this buffer.
  std::string hello(first);
  if (have == head.size() && static_cast<unsigned char>(head[0]) == 0x16) {
    std::size_t record = static_cast<std::size_t>(static_cast<unsigned char>(head[3]) << 8 |
                                                  static_cast<unsigned char>(head[4]));
    std::size_t want = head.size() + std::min<std::size_t>(record, first_record_limit);
    hello.resize(want);
    while (have < want) {
      std::size_t n = s.read_some(asio::buffer(hello.data() + have, want - have), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [werr] = co_await s.async_wait(tcp::socket::wait_read, use_tuple);
        if (werr) break;
        continue;
      }
      if (ec) break;  // OpenSSL meets the end itself
      have += n;
    }
    hello.resize(have);
  }

  auto tls = std::make_unique<net::TlsStream>(std::move(s), ctx_);
  ec = co_await tls->accept(hello);
  if (ec) {
    fail(ec);
    tls->close();
    co_return TlsHandshake{};
  }
  TlsHandshake out;
  SSL* ssl = tls->native_handle();
  out.state.version = SSL_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl))
    out.state.cipher_suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn != nullptr) out.state.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  out.stream = std::move(tls);
  co_return out;
}

}  // namespace

std::unique_ptr<TlsListenerPolicy> TlsListenerPolicy::load(const std::string& cert_path, const std::string& key_path,
                                                           std::string* failure) {
  return load(cert_path, key_path, host_has_aes_gcm_hardware(), failure);
}

std::unique_ptr<TlsListenerPolicy> TlsListenerPolicy::load(const std::string& cert_path, const std::string& key_path,
                                                           bool aes_gcm_hardware, std::string* failure) {
  auto refused = [&]() -> std::unique_ptr<TlsListenerPolicy> {
    ERR_clear_error();
    if (failure) *failure = "the TLS library refused the listener's settings";
    return nullptr;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return refused();
  auto listener = std::make_unique<TlsListener>(ctx);
  auto* shared = new ListenerShared;
  shared->aes_gcm_hardware = aes_gcm_hardware;
  if (SSL_CTX_set_ex_data(ctx, shared_index(), shared) != 1) {
    delete shared;
    return refused();
  }
  if (!apply_shared_policy(ctx)) return refused();
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The chain goes out as the certificate file gives it.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // Resumption by tickets only, under this listener's keys.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, static_cast<long>(std::chrono::seconds(TicketKeys::lifetime).count()));
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &on_ticket_key);
  SSL_CTX_set_client_hello_cb(ctx, &on_client_hello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &on_alpn, nullptr);

  auto pair = load_key_pair(cert_path, key_path, failure);
  if (!pair) return nullptr;
  if (!use_key_pair(ctx, *pair)) {
    if (failure) *failure = "keystore " + cert_path + ": the TLS library refused the key pair";
    return nullptr;
  }
  return listener;
}

}  // namespace dorn::reverseProxy
