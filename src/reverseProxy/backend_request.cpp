#include "reverseProxy/backend_request.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/http/fields.h"
#include "platform/http/path.h"
#include "platform/http/validate.h"
#include "reverseProxy/forward_rules.h"

namespace dorn::reverseProxy {
namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (http::iequals(name, n)) return true;
  return false;
}

}  // namespace

bool OutgoingRequest::idempotent() const {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
  return header.contains("Idempotency-Key") || header.contains("X-Idempotency-Key");
}

std::uint16_t target_port(std::string_view address) {
  auto colon = address.rfind(':');
  unsigned v = 0;
  for (char c : address.substr(colon == std::string_view::npos ? 0 : colon + 1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

void format_request_head(const OutgoingRequest& req, std::string& out, bool& asked_gzip) {
  out.clear();
  out.reserve(512);
  out.append(req.method).push_back(' ');
  if (!req.raw_path.empty())
    out.append(req.raw_path);
  else if (req.path.empty())
    out.push_back('/');
  else
    out.append(http::escape_path(req.path));
  if (!req.raw_query.empty() || req.force_query) out.append("?").append(req.raw_query);
  out.append(" HTTP/1.1\r\n");
  http::append_field_line(out, "Host", http::trim_ows(req.host.empty() ? req.target_address : req.host));
  if (auto ua = req.header.get("User-Agent"); !ua.empty()) http::append_field_line(out, "User-Agent", http::trim_ows(ua));
  bool has_body = req.has_body();
  if (has_body && req.content_length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *req.content_length);
  } else if (has_body) {
    out.append("Transfer-Encoding: chunked\r\n");
    if (!req.trailer_names.empty()) {
      auto names = req.trailer_names;
      std::sort(names.begin(), names.end());
      out.append("Trailer: ");
      for (std::size_t i = 0; i < names.size(); ++i) out.append(i ? "," : "").append(names[i]);
      out.append("\r\n");
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.append("Content-Length: 0\r\n");
  }
  auto write_field = [&](const http::HeaderMap::Field& f) {
    if (is_one_of(f.name, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"})) return;
    for (const auto& v : f.values) http::append_field_line(out, f.name, http::trim_ows(v));
  };
  // The usual request is sorted on the stack; a very long one in a list.
  std::array<const http::HeaderMap::Field*, 32> few;
  if (req.header.size() <= few.size()) {
    std::size_t n = 0;
    for (const auto& f : req.header) few[n++] = &f;
    std::sort(few.begin(), few.begin() + n, [](const auto* a, const auto* b) { return a->name < b->name; });
    for (std::size_t i = 0; i < n; ++i) write_field(*few[i]);
  } else {
    for (const auto* f : req.header.sorted()) write_field(*f);
  }
  asked_gzip = req.header.get("Accept-Encoding").empty() && req.header.get("Range").empty() && req.method != "HEAD";
  if (asked_gzip) out.append("Accept-Encoding: gzip\r\n");
  out.append("\r\n");
}

}  // namespace dorn::reverseProxy
