#include "reverseProxy/http2_connection.h"

namespace dorn::reverseProxy {

// HTTP/2 arrives with the TLS routes; until then such connections close.
awaitable<void> serve_http2(std::unique_ptr<net::Stream> conn, Handler&, std::string, TlsState) {
  conn->close();
  co_return;
}

}  // namespace dorn::reverseProxy
