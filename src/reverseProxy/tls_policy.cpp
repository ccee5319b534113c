#include "reverseProxy/tls_policy.h"

namespace dorn::reverseProxy {

// The TLS listener arrives with the TLS routes.
std::unique_ptr<TlsListenerPolicy> TlsListenerPolicy::load(const std::string&, const std::string&) { return nullptr; }

void apply_client_policy(SSL_CTX*) {}

}  // namespace dorn::reverseProxy
