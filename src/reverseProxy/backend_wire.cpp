#include "reverseProxy/backend_wire.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/http/path.h"
#include "platform/http/validate.h"
#include "reverseProxy/forward_rules.h"

namespace dorn::reverseProxy {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "backend"; }
  std::string message(int ev) const override {
    switch (static_cast<BackendErrc>(ev)) {
      case BackendErrc::cancelled: return "context canceled";
      case BackendErrc::too_many_interim: return "too many 1xx informational responses";
      case BackendErrc::head_too_long: return "server response headers exceeded 10485760 bytes; aborted";
      case BackendErrc::malformed_status: return "malformed HTTP status line";
      case BackendErrc::malformed_header: return "malformed HTTP response header line";
      case BackendErrc::bad_content_length: return "invalid Content-Length in response";
      case BackendErrc::unexpected_eof: return "unexpected EOF";
      case BackendErrc::bad_chunk: return "malformed chunked encoding";
      case BackendErrc::bad_gzip: return "gzip: invalid or corrupt data";
    }
    // Reached only for a number outside BackendErrc, since each enumerator returns its own text
    // above.
    return "backend error";
  }
};

// Next line without its CR LF / LF; advances rest.
std::string_view next_line(std::string_view& rest) {
  // Without a newline nl is npos, so the line is all that remains and rest becomes empty, which
  // ends the loop in parse_fields.
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A CR or LF inside a value becomes a space, so that one value cannot start a further line in the
// head. Only the bytes added by this call are scanned.
void append_value(std::string& out, std::string_view v) {
  std::size_t start = out.size();
  out.append(http::trim_ows(v));
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

// A value of the back-end's head as it is kept and relayed. A NUL has no
// safe form: false, and the head is refused. A bare carriage return, which
// a client that writes the fields out as lines again could take for a
// line end, becomes a blank (RFC 9110 section 5.5).
bool clean_value(std::string& v) {
  if (v.find('\0') != std::string::npos) return false;
  std::replace(v.begin(), v.end(), '\r', ' ');
  return true;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (http::iequals(name, n)) return true;
  return false;
}

}  // namespace

// A category without an id is compared by address, so all codes must share this one instance to
// compare equal.
const boost::system::error_category& backend_category() {
  static const Category c;
  return c;
}

void format_request_head(const OutgoingRequest& req, std::string& out, bool& asked_gzip) {
  out.clear();
  out.reserve(512);
  out.append(req.method).push_back(' ');
  // The client's own escaping wins, so that the back-end sees the path as it was sent; only the
  // decoded path is escaped anew.
  if (!req.raw_path.empty())
    out.append(req.raw_path);
  else if (req.path.empty())
    out.push_back('/');
  else
    out.append(http::escape_path(req.path));
  if (!req.raw_query.empty() || req.force_query) out.append("?").append(req.raw_query);
  out.append(" HTTP/1.1\r\nHost: ");
  append_value(out, req.host.empty() ? std::string_view(req.target_address) : std::string_view(req.host));
  out.append("\r\n");
  if (auto ua = req.header.get("User-Agent"); !ua.empty()) {
    out.append("User-Agent: ");
    append_value(out, ua);
    out.append("\r\n");
  }
  // A null body and a declared length of 0 both count as no body. An unknown length counts as a
  // body and is sent chunked below.
  bool has_body = req.body != nullptr && !(req.content_length && *req.content_length == 0);
  if (has_body && req.content_length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *req.content_length);
  } else if (has_body) {
    out.append("Transfer-Encoding: chunked\r\n");
    if (!req.trailer_names.empty()) {
      // Sorted in a copy because req is const.
      auto names = req.trailer_names;
      std::sort(names.begin(), names.end());
      out.append("Trailer: ");
      for (std::size_t i = 0; i < names.size(); ++i) out.append(i ? "," : "").append(names[i]);
      out.append("\r\n");
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // These methods normally carry a body, so its absence is stated; other methods without a body
    // get no length field.
    out.append("Content-Length: 0\r\n");
  }
  auto write_field = [&](const http::HeaderMap::Field& f) {
    // These fields are written above or follow from req.body. Copying the client's values too
    // could give the head two hosts or contradictory framing.
    if (is_one_of(f.name, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"})) return;
    for (const auto& v : f.values) {
      out.append(f.name).append(": ");
      append_value(out, v);
      out.append("\r\n");
    }
  };
  // The usual request is sorted on the stack; a very long one in a list.
  std::array<const http::HeaderMap::Field*, 32> few;
  // Only pointers are sorted, so req.header keeps its order. Up to 32 fields fit in the array; the
  // 33rd leads to the list.
  if (req.header.size() <= few.size()) {
    std::size_t n = 0;
    for (const auto& f : req.header) few[n++] = &f;
    std::sort(few.begin(), few.begin() + n, [](const auto* a, const auto* b) { return a->name < b->name; });
    for (std::size_t i = 0; i < n; ++i) write_field(*few[i]);
  } else {
    for (const auto* f : req.header.sorted()) write_field(*f);
  }
  // gzip is requested only when the client stated no encoding, wants no range and expects a body.
  // The caller needs the flag to know that a gzip answer was not the client's wish.
  asked_gzip = req.header.get("Accept-Encoding").empty() && req.header.get("Range").empty() && req.method != "HEAD";
  if (asked_gzip) out.append("Accept-Encoding: gzip\r\n");
  out.append("\r\n");
}

boost::system::error_code parse_fields(std::string_view rest, http::HeaderMap& out) {
  // One line a field at most: the map is sized once.
  out.reserve(out.size() + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  std::string_view last_name;
  while (!rest.empty()) {
    auto line = next_line(rest);
    if (line.empty()) continue;
    bool unusual = line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation joins the previous value.
      if (last_name.empty()) return BackendErrc::malformed_header;
      auto& value = out.values(last_name)->back();
      value.append(" ").append(http::trim_ows(line));
      if (unusual && !clean_value(value)) return BackendErrc::malformed_header;
      continue;
    }
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return BackendErrc::malformed_header;
    auto name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!http::is_token_char(c)) return BackendErrc::malformed_header;
    std::string_view value = http::trim_ows(line.substr(colon + 1));
    if (unusual) {
      std::string cleaned(value);
      if (!clean_value(cleaned)) return BackendErrc::malformed_header;
      out.add(name, http::trim_ows(cleaned));
    } else {
      out.add(name, value);
    }
    last_name = name;
  }
  return {};
}

boost::system::error_code parse_answer_head(std::string_view head, AnswerHead& out) {
  std::string_view rest = head;
  auto line = next_line(rest);
  // "HTTP/1.1 200 OK"; the reason may be missing.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ')
    return BackendErrc::malformed_status;
  if (line[5] < '0' || line[5] > '9' || line[7] < '0' || line[7] > '9') return BackendErrc::malformed_status;
  out.proto_major = line[5] - '0';
  out.proto_minor = line[7] - '0';
  auto code = line.substr(9, 3);
  if (line.size() > 12 && line[12] != ' ') return BackendErrc::malformed_status;
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return BackendErrc::malformed_status;
    status = status * 10 + (c - '0');
  }
  if (status < 100) return BackendErrc::malformed_status;
  out.status = status;
  out.reason.assign(line.size() > 13 ? line.substr(13) : std::string_view());
  // The reason reaches the client on a protocol switch.
  if (!clean_value(out.reason)) return BackendErrc::malformed_status;
  return parse_fields(rest, out.header);
}

}  // namespace dorn::reverseProxy
