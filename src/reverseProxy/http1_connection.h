// HTTP/1.x connection handling on a proxy listener.
#pragma once

#include <memory>
#include <string>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Serves requests on the connection until either side closes it or the
// handler takes it over. tls is null on plain routes.
awaitable<void> serve_http1(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote,
                            const TlsState* tls);

}  // namespace dorn::reverseProxy
