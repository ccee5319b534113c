// The TLS floor of HTTP/2 connections (RFC 7540 section 9.2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// True for the TLS 1.2 suites of the block list of RFC 7540 Appendix A.
bool http2_blocked_suite(std::uint16_t code);

// The GOAWAY debug text when the connection does not meet the floor (TLS
// 1.2 or later, and under TLS 1.2 a suite off the block list), else nullopt.
std::optional<std::string> http2_security_failure(const TlsState& tls);

}  // namespace dorn::reverseProxy
