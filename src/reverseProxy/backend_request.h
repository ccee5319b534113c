// The request as it goes to a back-end: what the Forwarder builds, and its
// head as the back-end clients write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header_map.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// The request as it goes to the back-end, built per request by the
// Forwarder.
struct OutgoingRequest {
  std::string method;
  std::string path;      // decoded
  std::string raw_path;  // the client's own escaping, when it differs
  std::string raw_query;
  bool force_query = false;
  int proto_major = 1;
  int proto_minor = 1;
  http::HeaderMap header;
  std::string host;            // the client's Host value
  std::string target_address;  // ":port" of the backendTarget
  // Null when the request has no body at all; then content_length is
  // ignored. With a body: its length, or nullopt when not known.
  Body* body = nullptr;
  std::optional<std::uint64_t> content_length;
  // Names the client announced in "Trailer" for its chunked body.
  std::vector<std::string> trailer_names;

  // Whether a body goes out: a request with a declared length of zero has none.
  bool has_body() const { return body != nullptr && !(content_length && *content_length == 0); }
  // GET, HEAD, OPTIONS and TRACE, or a request that carries an idempotency key.
  bool idempotent() const;
};

// The port of a ":port" address; 0 when it has none.
std::uint16_t target_port(std::string_view address);

// Writes the request line and fields in the back-end's order into out.
// Sets asked_gzip when "Accept-Encoding: gzip" was added on the client's
// behalf.
void format_request_head(const OutgoingRequest& req, std::string& out, bool& asked_gzip);

}  // namespace dorn::reverseProxy
