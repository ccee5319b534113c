// The handshake policy of the TLS listeners and of the TLS back-end
// clients.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "platform/net/tls_stream.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

struct TlsHandshake {
  std::unique_ptr<net::TlsStream> stream;  // null when the handshake failed
  TlsState state;
};

// One per TLS listener: the keystore pair, the policy and the ticket keys.
class TlsListenerPolicy {
 public:
  virtual ~TlsListenerPolicy() = default;

  // Loads the certificate chain and key (PEM) and prepares the policy.
  // Returns null when the files are missing, malformed or do not match
  // (failure, when given, then tells which file and what is wrong with
  // it), or when the TLS library refuses the settings.
  static std::unique_ptr<TlsListenerPolicy> load(const std::string& cert_path, const std::string& key_path,
                                                 std::string* failure = nullptr);
  // The same with the host's AES-GCM hardware support given, for tests of
  // the suite order switch.
  static std::unique_ptr<TlsListenerPolicy> load(const std::string& cert_path, const std::string& key_path,
                                                 bool aes_gcm_hardware, std::string* failure = nullptr);

  // Runs the server handshake on an accepted connection. A failure is
  // answered (plain HTTP gets the fixed 400) or logged here, and yields a
  // null stream.
  virtual boost::asio::awaitable<TlsHandshake> handshake(boost::asio::ip::tcp::socket s,
                                                          const std::string& remote) = 0;
};

// Versions, suites and groups of the listeners, for a client context of a
// TLS back-end client; no resumption (tickets off, no session cache) and no
// renegotiation. Server name, ALPN and verification are not touched: the
// back-end client sends neither SNI nor ALPN and sets its own verification.
// Returns false when OpenSSL refused a setting.
bool apply_client_policy(SSL_CTX* ctx);

// The OpenSSL library context for the TLS back-end clients' contexts, made
// on first use and kept for the life of the process. It offers the default
// algorithms unchanged, but of the decoders only those of a DER
// SubjectPublicKeyInfo and of the ciphers only those TLS can use: OpenSSL
// 3.0 sets up a decoder for every public key it parses by walking all the
// decoders and all the algorithms it knows, which took a quarter of the CPU
// of a new back-end connection for the peer's certificate alone. What a
// back-end sees is the same. Null when OpenSSL could not set it up (the
// caller then uses the default).
OSSL_LIB_CTX* client_library_context();

}  // namespace dorn::reverseProxy
