// The TLS back-end clients' side of TLS: their settings, the client half
// of the TLS policy, and how a new connection is secured and its
// certificate verified.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/tls_stream.h"
#include "reverseProxy/backend_connection.h"
#include "reverseProxy/backend_error.h"
#include "reverseProxy/exchange_cancel.h"

namespace dorn::reverseProxy {

// Verification settings of one TLS route's back-end.
struct BackendTlsSettings {
  std::string trust_file;   // backendTrustFile
  std::string server_name;  // backendServerName
};

// The settings for the TLS route listening on listen_port, from the
// environment (DORN_BACKEND_TRUST_FILE[_<port>], DORN_BACKEND_SERVER_NAME[_<port>]);
// defaults: default_trust_file and "localhost". Relative paths are taken
// from working_dir.
BackendTlsSettings backend_tls_settings(std::uint16_t listen_port, const std::string& default_trust_file,
                                        const std::string& working_dir);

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

// One TLS route's back-ends: TCP without a limit of its own, keep-alive
// probes every 15 seconds, then a full handshake on every new connection
// (TLS 1.0 to 1.3, no server name indication, no application protocols, no
// resumption) whose certificate must chain to the trust file and be valid
// for the server name. The request body never waits for "100 Continue".
class TlsBackend {
 public:
  using Stream = net::TlsStream;
  static constexpr bool waits_for_continue = false;

  explicit TlsBackend(BackendTlsSettings settings) : settings_(std::move(settings)) {}
  TlsBackend(const TlsBackend&) = delete;
  TlsBackend& operator=(const TlsBackend&) = delete;

  boost::asio::awaitable<BackendError> open(BackendConnection<Stream>& c, ExchangeCancel& cancel);

 private:
  // The context is made for the first connection, so that a daemon that
  // has not yet served a TLS route holds none of its library state.
  void prepare();

  BackendTlsSettings settings_;
  std::once_flag once_;
  std::optional<boost::asio::ssl::context> ctx_;
  BackendError setup_error_;  // the trust file could not be loaded
};

}  // namespace dorn::reverseProxy
