// The handshake policy of the TLS listeners (the back-end clients' half is
// in backend_tls.h; what both share in tls_suites.h).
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

}  // namespace dorn::reverseProxy
