#include "platform/http/request_head.h"

#include <algorithm>

#include "platform/http/fields.h"
#include "platform/http/path.h"
#include "platform/http/validate.h"

namespace dorn::http {
namespace {

// Next line of the head without its line break (LF, or CR LF).
std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool target_bytes_ok(std::string_view t) {
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7F) return false;
  return !t.empty();
}

// Splits an origin-form path?query into the request's path fields.
bool set_path_and_query(std::string_view pq, RequestHead& req) {
  auto q = pq.find('?');
  std::string_view raw_path = pq.substr(0, q);
  if (q != std::string_view::npos) {
    req.raw_query.assign(pq.substr(q + 1));
    req.force_query = req.raw_query.empty();
  }
  auto path = unescape_path(raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  if (escape_path(req.path) != raw_path) req.raw_path.assign(raw_path);
  return true;
}

// The request target: origin form, absolute form, authority form (CONNECT)
// or "*". Sets the authority of the absolute and authority forms in host.
bool parse_target(std::string_view target, RequestHead& req, std::string& url_host) {
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (target.front() == '/') return set_path_and_query(target, req);
  if (req.method == "CONNECT") {
    if (!is_valid_host(target)) return false;
    url_host.assign(target);
    return true;
  }
  // Absolute form: scheme "://" authority [path-abempty] ["?" query].
  auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  std::string_view rest = target.substr(colon + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || !is_valid_host(authority)) return false;
  url_host.assign(authority);
  if (end == std::string_view::npos) return true;
  std::string_view pq = rest.substr(end);
  if (pq.front() == '?') {
    if (!set_path_and_query(pq, req)) return false;
    return true;
  }
  return set_path_and_query(pq, req);
}

}  // namespace

std::size_t find_head_end(std::string_view data, std::size_t from) {
  // Step back so that a line break split across two reads is still seen.
  std::size_t i = from > 3 ? from - 3 : 0;
  while (true) {
    auto nl = data.find('\n', i);
    if (nl == std::string_view::npos) return 0;
    // An empty line: "\n" right after the previous "\n", with or without "\r".
    if (nl >= 1 && data[nl - 1] == '\n') return nl + 1;
    if (nl >= 2 && data[nl - 1] == '\r' && data[nl - 2] == '\n') return nl + 1;
    i = nl + 1;
  }
}

RequestHeadError parse_request_head(std::string_view text, RequestHead& req, RequestHeadInfo& info) {
  std::string_view rest = text;
  std::string_view line = next_line(rest);

  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return RequestHeadError::bad_request;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return RequestHeadError::bad_request;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!parse_version(version, req.proto_major, req.proto_minor)) return RequestHeadError::bad_request;
  if (!is_token(method) || !target_bytes_ok(target)) return RequestHeadError::bad_request;
  req.method.assign(method);
  std::string url_host;
  if (!parse_target(target, req, url_host)) return RequestHeadError::bad_request;

  // Header fields, checked for syntax only; names and values are judged
  // after framing and Host, so that those rows take precedence.
  bool bad_name = false, bad_value = false;
  req.header.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    line = next_line(rest);
    if (line.empty()) break;
    // A folded continuation line is refused rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return RequestHeadError::bad_request;
    std::string_view name, value;
    if (!split_field_line(line, name, value)) return RequestHeadError::bad_request;
    if (!is_token(name)) bad_name = true;
    if (!is_valid_field_value(value)) bad_value = true;
    req.header.add(name, value);
  }

  bool http11 = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
  info.h2_preface = req.proto_major == 2 && req.proto_minor == 0 && req.method == "PRI" && target == "*";

  // Framing. A request that names a transfer coding beside a length, or an
  // HTTP/1.0 request that names one at all, may be framed one way here and
  // another way by a peer in front: nothing behind it is read as a
  // request, and the connection closes after the answer (RFC 9112
  // section 6.1).
  bool framing_in_doubt = false;
  if (const auto* te = req.header.values("Transfer-Encoding")) {
    if (http11) {
      if (te->size() != 1 || !iequals(trim_ows((*te)[0]), "chunked"))
        return RequestHeadError::unsupported_transfer_encoding;
      info.chunked = true;
      framing_in_doubt = req.header.contains("Content-Length");
      req.header.erase("Content-Length");
    } else {
      framing_in_doubt = true;
    }
    req.header.erase("Transfer-Encoding");
  }
  if (info.chunked) {
    req.content_length.reset();
  } else if (auto* cl = req.header.values("Content-Length")) {
    auto n = parse_content_length(*cl);
    if (!n) return RequestHeadError::bad_request;
    std::string first(trim_ows(cl->front()));
    cl->assign(1, std::move(first));
    req.content_length = *n;
  } else {
    req.content_length = 0;
  }

  if (req.proto_major != 1 && !info.h2_preface) return RequestHeadError::unsupported_version;

  // Host.
  const auto* hosts = req.header.values("Host");
  if (http11 && !hosts && !info.h2_preface && req.method != "CONNECT") return RequestHeadError::missing_host;
  if (hosts && hosts->size() > 1) return RequestHeadError::bad_request;
  if (hosts && !is_valid_host(hosts->front())) return RequestHeadError::malformed_host;
  req.host = !url_host.empty() ? std::move(url_host) : hosts ? hosts->front() : std::string();
  req.header.erase("Host");

  if (bad_name) return RequestHeadError::invalid_header_name;
  if (bad_value) return RequestHeadError::invalid_header_value;

  // Connection persistence (RFC 7230 section 6.3).
  bool says_close = req.header.has_token("Connection", "close");
  if (req.proto_major == 1 && req.proto_minor == 0) {
    info.keep_alive_10 = !says_close && req.header.has_token("Connection", "keep-alive");
    info.close = !info.keep_alive_10;
  } else {
    info.close = says_close || info.h2_preface;
  }
  if (framing_in_doubt) {
    info.close = true;
    info.keep_alive_10 = false;
  }

  info.options_star = req.method == "OPTIONS" && target == "*";
  info.expect_continue = req.header.has_token("Expect", "100-continue");
  return RequestHeadError::none;
}

}  // namespace dorn::http
