// The request and answer rewriting rules of the forwarder, as pure
// functions so that they can be checked case by case.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/http/header_map.h"

namespace dorn::reverseProxy {

// Removed from every forwarded request and every relayed answer.
inline constexpr std::array<std::string_view, 9> hop_by_hop_fields = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Joins the target's path a and the client's path b with exactly one "/"
// between them.
std::string join_path(std::string_view a, std::string_view b);

// The target's query followed by the client's, with "&" when both are set.
std::string join_query(std::string_view a, std::string_view b);

// Removes every field named in the "Connection" values, then the
// hop-by-hop fields.
void remove_hop_by_hop(http::HeaderMap& h);

// The protocol asked for by "Connection: upgrade": the first "Upgrade"
// value whole, letter case kept; empty when there is none.
std::string upgrade_protocol(const http::HeaderMap& h);

// Every byte within 0x20..0x7E (the empty text included).
bool printable(std::string_view s);

// Folds the remaining "X-Forwarded-For" values and the client's address
// (remote "host:port", IPv6 in brackets) into one value. Leaves the field
// alone when remote cannot be split.
void add_forwarded_for(http::HeaderMap& h, std::string_view remote);

// Splits "host:port" / "[v6]:port"; false when the text has no port.
bool split_host_port(std::string_view hostport, std::string& host, std::string& port);

}  // namespace dorn::reverseProxy
