// The IMF-fixdate form of RFC 7231 ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dorn::http {

std::string imf_fixdate(std::time_t when);

// The current time in IMF-fixdate form; formatted at most once a second
// per thread.
std::string_view imf_fixdate_now();

}  // namespace dorn::http
