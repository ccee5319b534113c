#include "reverseProxy/backend_client.h"

namespace dorn::reverseProxy {
namespace {
class PlaceholderClient final : public BackendClient {};
}  // namespace

BackendTlsSettings backend_tls_settings(std::uint16_t, const std::string& default_trust_file, const std::string&) {
  return {default_trust_file, "localhost"};
}

BackendClient& BackendClient::shared_plain() {
  static PlaceholderClient client;
  return client;
}

std::unique_ptr<BackendClient> BackendClient::make_tls(BackendTlsSettings) {
  return std::make_unique<PlaceholderClient>();
}

}  // namespace dorn::reverseProxy
