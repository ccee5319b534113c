// Reading one HTTP/1.x request head into a Request, with the acceptance
// rules of the proxy listeners on top of the syntax of RFC 7230.
#pragma once

#include <string>
#include <string_view>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Request line and header fields together, the closing empty line included.
inline constexpr std::size_t max_request_head = 1048576 + 4096;

// Why a request head was refused; each has its fixed answer.
enum class HeadRejection {
  none,
  bad_request,                    // any other malformed head: a plain 400
  unsupported_transfer_encoding,  // 501
  missing_host,                   // 400 "missing required Host header"
  malformed_host,                 // 400 "malformed Host header"
  invalid_header_name,            // 400 "invalid header name"
  invalid_header_value,           // 400 "invalid header value"
  unsupported_version,            // 505 "unsupported protocol version"
};

// The bytes the listener writes for a refused head before it closes.
std::string rejection_answer(HeadRejection r);
// The answer to a head larger than max_request_head.
std::string_view head_too_large_answer();

// What the head says about framing and the connection, beside the Request.
struct HeadInfo {
  bool chunked = false;        // body in chunked transfer coding
  bool close = false;          // the client does not keep the connection
  bool keep_alive_10 = false;  // an HTTP/1.0 client asked for keep-alive
  bool h2_preface = false;     // "PRI * HTTP/2.0": served once, then closed
  bool options_star = false;   // "OPTIONS *": answered by the listener
  bool expect_continue = false;  // "Expect" holds 100-continue
};

// Fills req (method, target, version, header with Host taken out, host,
// content_length) and info from head, which ends with its empty line and
// starts at the request line.
HeadRejection parse_request_head(std::string_view head, Request& req, HeadInfo& info);

// The length of the head at the start of data, its empty line included, or
// 0 while data holds no complete head. from: how far an earlier call
// already searched without finding the end.
std::size_t find_head_end(std::string_view data, std::size_t from = 0);

}  // namespace dorn::reverseProxy
