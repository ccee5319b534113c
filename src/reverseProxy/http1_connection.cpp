#include "reverseProxy/http1_connection.h"

namespace dorn::reverseProxy {

// HTTP/1.x handling arrives with the listeners; until then connections close.
awaitable<void> serve_http1(std::unique_ptr<net::Stream> conn, Handler&, std::string, const TlsState*) {
  conn->close();
  co_return;
}

}  // namespace dorn::reverseProxy
