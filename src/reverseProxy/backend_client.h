// HTTP/1.1 clients with pools of persistent connections to the local
// back-end services: one shared plain client, one TLS client per TLS route.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // The one plain client shared by the plain routes.
  static BackendClient& shared_plain();
  // A TLS client of its own for one TLS route.
  static std::unique_ptr<BackendClient> make_tls(BackendTlsSettings settings);
};

}  // namespace dorn::reverseProxy
