// The answers that an HTTP/1.x listener writes by itself for a request
// head it refuses, before it closes the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/request_head.h"

namespace dorn::reverseProxy {

// Request line and header fields together, the closing empty line included.
inline constexpr std::size_t max_request_head = 1048576 + 4096;

// The bytes written for a refused head.
std::string rejection_answer(http::RequestHeadError r);
// The answer to a head larger than max_request_head.
std::string_view head_too_large_answer();

}  // namespace dorn::reverseProxy
