// The head of an HTTP/1.x request as a server reads it (RFC 9112 sections
// 2 to 7), with the acceptance rules of the proxy listeners on top of the
// syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header_map.h"

namespace dorn::http {

// What a request head says, as the listener hands it on.
struct RequestHead {
  std::string method;
  // The decoded path, and the client's own escaped form when it differs
  // from the standard escaping of path (empty otherwise).
  std::string path;
  std::string raw_path;
  std::string raw_query;
  bool force_query = false;  // a "?" with an empty query
  int proto_major = 1;
  int proto_minor = 1;
  HeaderMap header;  // Host taken out into host
  std::string host;
  // Declared body length: a number of bytes, or nullopt when undeclared
  // (chunked, HTTP/2 without content-length, close-delimited).
  std::optional<std::uint64_t> content_length;
};

// What the head says about framing and the connection, beside the head.
struct RequestHeadInfo {
  bool chunked = false;          // body in chunked transfer coding
  bool close = false;            // the client does not keep the connection
  bool keep_alive_10 = false;    // an HTTP/1.0 client asked for keep-alive
  bool h2_preface = false;       // "PRI * HTTP/2.0": served once, then closed
  bool options_star = false;     // "OPTIONS *": answered by the listener
  bool expect_continue = false;  // "Expect" holds 100-continue
};

// Why a request head was refused, in the order the checks run.
enum class RequestHeadError {
  none,
  bad_request,                    // any other malformed head
  unsupported_transfer_encoding,  // HTTP/1.1 framing other than one "chunked"
  missing_host,                   // HTTP/1.1 without Host
  malformed_host,                 // Host with bytes a host cannot hold
  invalid_header_name,            // a field name that is not a token
  invalid_header_value,           // a field value with control bytes
  unsupported_version,            // a major version other than 1
};

// Fills head (method, target, version, header with Host taken out, host,
// content_length) and info from text, which starts at the request line and
// ends with the head's empty line.
RequestHeadError parse_request_head(std::string_view text, RequestHead& head, RequestHeadInfo& info);

// The length of the head at the start of data, its empty line included
// (CRLF or a bare LF), or 0 while data holds no complete head. from: how
// far an earlier call already searched without finding the end.
std::size_t find_head_end(std::string_view data, std::size_t from = 0);

}  // namespace dorn::http
