// HTTP/2 connection handling on a TLS proxy listener (after ALPN "h2").
#pragma once

#include <memory>
#include <string>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Serves the connection's streams until either side closes it or sends
// GOAWAY; each stream goes to handler on a task of its own.
awaitable<void> serve_http2(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls);

}  // namespace dorn::reverseProxy
