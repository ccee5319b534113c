// Failures that the HTTP/1.x request body and answer writer report to the
// handler.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace dorn::reverseProxy {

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
inline boost::system::error_code make_error_code(Http1Error e) { return {static_cast<int>(e), http1_category()}; }

}  // namespace dorn::reverseProxy

template <>
struct boost::system::is_error_code_enum<dorn::reverseProxy::Http1Error> : std::true_type {};
