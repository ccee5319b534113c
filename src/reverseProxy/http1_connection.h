// HTTP/1.x connection handling on a proxy listener.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Serves requests on the connection until either side closes it or the
// handler takes it over. tls is null on plain routes. The handler, and every
// task it starts that uses the request or the answer writer, must run on
// the executor of the calling coroutine (the connection's own context).
awaitable<void> serve_http1(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote,
                            const TlsState* tls);

// Failures that the HTTP/1.x request body and answer writer report.
enum class Http1Error {
  // A body write for an answer whose status allows none (1xx, 204, 304).
  body_not_allowed = 1,
  // More body bytes than the answer's Content-Length announced.
  content_length_exceeded,
  // The connection has been taken over; the writer no longer owns it.
  taken_over,
  // The exchange was aborted, or an earlier write to the client failed.
  connection_lost,
  // The request body's chunked coding is malformed.
  bad_chunk,
  // The client closed the connection before the request body ended.
  unexpected_eof,
};

const boost::system::error_category& http1_category();
inline error_code make_error_code(Http1Error e) { return {static_cast<int>(e), http1_category()}; }

}  // namespace dorn::reverseProxy

template <>
struct boost::system::is_error_code_enum<dorn::reverseProxy::Http1Error> : std::true_type {};
