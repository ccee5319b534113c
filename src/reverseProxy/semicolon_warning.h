// The warning that the HTTP/1.x and HTTP/2 connection handling log for a
// request whose query holds ";".
#pragma once

#include <string_view>

namespace dorn::reverseProxy {

// Logged after the handler returns when a request's raw query holds ";".
inline constexpr std::string_view semicolon_warning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
    "stripped when parsed; see https://nvd.nist.gov/vuln/detail/CVE-2021-23336";

}  // namespace dorn::reverseProxy
