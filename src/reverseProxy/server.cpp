/*
 * Starts the proxy from a fixed route table: each row gets a forwarder to its backend and a
 * listener coroutine on the shared runtime context. The keystore paths are worked out once, before
 * the loop, for both the TLS listeners and the TLS backend clients. Nothing here waits for a
 * listener, so one that ends leaves the others running.
 */
#include "reverseProxy/server.h"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "platform/net/runtime.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/keystore_paths.h"
#include "reverseProxy/listener.h"

namespace dorn::reverseProxy {
namespace {

struct Route {
  std::uint16_t listen_port;
  bool tls;
  std::string_view backend_scheme;
  std::string_view backend_address;
};

// Fixed when the daemon is built, in launch order.
constexpr std::array<Route, 5> routes = {{
    {3443, true, "https", ":33331"},
    {3000, false, "http", ":33332"},
    {443, true, "https", ":33333"},
    {3333, false, "http", ":33334"},
    {3334, true, "https", ":33335"},
}};

// A listener that ends yields nothing anybody reads.
void ignore_failure(std::exception_ptr) {}

}  // namespace

void Start() {
  const std::string working_dir = working_directory();
  const KeystorePaths keystore = keystore_paths(working_dir);
  auto& io = net::Runtime::context();

  for (const Route& r : routes) {
    backendTarget target{std::string(r.backend_scheme), std::string(r.backend_address)};
    // The Forwarders and their clients live as long as the process.
    BackendClient* client = &BackendClient::shared_plain();
    // Plain routes share one client; a TLS route gets its own, because its settings depend on the
    // listen port.
    if (r.tls) client = BackendClient::make_tls(backend_tls_settings(r.listen_port, keystore.cert, working_dir)).release();
    auto* forwarder = new Forwarder(std::move(target), *client);
    if (r.tls)
      boost::asio::co_spawn(io, listen_and_serve_tls(r.listen_port, keystore.cert, keystore.key, *forwarder),
                            ignore_failure);
    else
      boost::asio::co_spawn(io, listen_and_serve(r.listen_port, *forwarder), ignore_failure);
  }
  // Logged once the listeners are spawned, whether or not their ports could be bound.
  log::line("start proxy server");
}

}  // namespace dorn::reverseProxy
