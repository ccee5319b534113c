// What goes over the wire to a back-end (the request head), and the errors
// of an exchange.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "platform/http/header_map.h"
#include "reverseProxy/backend_client.h"

namespace dorn::reverseProxy {

enum class BackendErrc {
  // The exchange was cancelled because the client went away.
  cancelled = 1,
  // The back-end sent more than five interim (1xx) answers in a row.
  too_many_interim,
  // The answer's status line and header exceed the 10 MiB limit.
  head_too_long,
  // The status line is not "HTTP/x.y NNN reason".
  malformed_status,
  // A header line is not "name: value".
  malformed_header,
  // Conflicting or invalid Content-Length values.
  bad_content_length,
  // The connection ended before the answer head was complete, or inside a
  // body of known length or a chunk.
  unexpected_eof,
  // A chunk size line or the chunk framing is invalid.
  bad_chunk,
  // The gzip data of a decoded body is corrupt.
  bad_gzip,
};

const boost::system::error_category& backend_category();
inline boost::system::error_code make_error_code(BackendErrc e) {
  return {static_cast<int>(e), backend_category()};
}

inline constexpr std::size_t max_answer_head = 10485760;

// Writes the request line and fields in the back-end's order into out.
// Sets asked_gzip when "Accept-Encoding: gzip" was added on the client's
// behalf.
void format_request_head(const OutgoingRequest& req, std::string& out, bool& asked_gzip);

}  // namespace dorn::reverseProxy

template <>
struct boost::system::is_error_code_enum<dorn::reverseProxy::BackendErrc> : std::true_type {};
