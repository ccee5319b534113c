#include "reverseProxy/forward_rules.h"

#include <vector>

#include "platform/http/fields.h"

namespace dorn::reverseProxy {

// Leaves exactly one slash at the joint: "/api/" and "/v1" give "/api/v1", as do "/api" and "v1".
// An empty b still adds the slash, so "/api" becomes "/api/".
std::string join_path(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (a_slash && b_slash)
    out.append(b.substr(1));
  else if (!a_slash && !b_slash)
    out.append("/").append(b);
  else
    out.append(b);
  return out;
}

std::string join_query(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!a.empty() && !b.empty()) out.push_back('&');
  out.append(b);
  return out;
}

void remove_hop_by_hop(http::HeaderMap& h) {
  if (auto* conn = h.values("Connection")) {
    // The values are taken out first: erasing fields moves the others, and
    // the names are read from these values as the fields go.
    std::vector<std::string> named = std::move(*conn);
    h.erase("Connection");
    http::for_each_list_element(&named, [&](std::string_view piece) { h.erase(piece); }, " \t\r\n");
  }
  for (auto name : hop_by_hop_fields) h.erase(name);
}

// An Upgrade field alone does not count: without the Connection token the result is empty.
std::string upgrade_protocol(const http::HeaderMap& h) {
  if (!h.has_token("Connection", "Upgrade")) return {};
  return std::string(h.get("Upgrade"));
}

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// "[::1]:8080" gives host "::1" and port "8080". The port may be empty and is not checked for
// digits. On false, host and port are left untouched.
bool split_host_port(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    auto p = hp.substr(close + 2);
    if (p.find_first_of("[]:") != std::string_view::npos) return false;
    host.assign(hp.substr(1, close - 1));
    port.assign(p);
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto h = hp.substr(0, colon);
  // A bare IPv6 address without brackets has further colons: too many.
  if (h.find_first_of(":[]") != std::string_view::npos) return false;
  if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(hp.substr(colon + 1));
  return true;
}

void add_forwarded_for(http::HeaderMap& h, std::string_view remote) {
  std::string host, port;
  // An address that cannot be split leaves the header as it was.
  if (!split_host_port(remote, host, port)) return;
  std::string value;
  if (const auto* prior = h.values("X-Forwarded-For")) {
    for (const auto& v : *prior) value.append(v).append(", ");
  }
  value.append(host);
  h.set("X-Forwarded-For", value);
}

}  // namespace dorn::reverseProxy
