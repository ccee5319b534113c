#include "reverseProxy/http1_rejections.h"

#include <fmt/format.h>

#include "platform/http/status.h"

namespace dorn::reverseProxy {
namespace {

constexpr std::string_view error_headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

}  // namespace

std::string rejection_answer(http::RequestHeadError r) {
  auto with_text = [](int code, std::string_view text) {
    auto reason = http::status_text(code);
    return fmt::format("HTTP/1.1 {} {}: {}{}{} {}: {}", code, reason, text, error_headers, code, reason, text);
  };
  using E = http::RequestHeadError;
  switch (r) {
    case E::unsupported_transfer_encoding:
      return fmt::format("HTTP/1.1 {} {}{}Unsupported transfer encoding", 501, http::status_text(501), error_headers);
    case E::missing_host: return with_text(400, "missing required Host header");
    case E::malformed_host: return with_text(400, "malformed Host header");
    case E::invalid_header_name: return with_text(400, "invalid header name");
    case E::invalid_header_value: return with_text(400, "invalid header value");
    case E::unsupported_version: return with_text(505, "unsupported protocol version");
    case E::none:
    case E::bad_request: break;
  }
  return fmt::format("HTTP/1.1 400 Bad Request{}400 Bad Request", error_headers);
}

std::string_view head_too_large_answer() {
  static const std::string answer =
      fmt::format("HTTP/1.1 431 Request Header Fields Too Large{}431 Request Header Fields Too Large", error_headers);
  return answer;
}

}  // namespace dorn::reverseProxy
