/*
 * Turns the strings and bytes of a gRPC call into checked values and back, without any state or
 * I/O. On the way in, the content type is tested, the path is cut into service and method, the
 * timeout becomes nanoseconds and five bytes become a flag and a length. On the way out, the
 * prefix is written and status texts are built and escaped. Malformed paths and timeouts give an
 * empty optional, not an exception.
 */
#include "platform/rpc/wire.h"

#include <fmt/format.h>

#include "log/quote.h"

namespace dorn::rpc {

bool is_grpc_content_type(std::string_view value) {
  constexpr std::string_view base = "application/grpc";
  if (!value.starts_with(base)) return false;
  // The byte after the base decides, so "application/grpcweb" is refused. The size test comes
  // first because an exact match has no such byte to read.
  return value.size() == base.size() || value[base.size()] == '+' || value[base.size()] == ';';
}

// Both parts are views into the caller's buffer and must not outlive it. "/a/b/C" gives "a/b" and
// "C"; "/C" gives nothing, as its only slash is dropped first.
std::optional<MethodPath> split_method_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto cut = path.rfind('/');
  if (cut == std::string_view::npos) return std::nullopt;
  return MethodPath{path.substr(0, cut), path.substr(cut + 1)};
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  using namespace std::chrono;
  // At least one digit and a unit, at most eight digits: n stays below 100,000,000 and cannot
  // overflow in the loop.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // 8 digits of hours overflow nanoseconds; such a deadline is as good as none.
  constexpr std::int64_t cap = nanoseconds::max().count();
  // Dividing the cap avoids the overflow that multiplying first would risk: 2562047H still fits,
  // 2562048H becomes the cap.
  auto scaled = [&](std::int64_t unit_ns) { return nanoseconds(n > cap / unit_ns ? cap : n * unit_ns); };
  switch (value.back()) {
    case 'H': return scaled(3'600'000'000'000);
    case 'M': return scaled(60'000'000'000);
    case 'S': return scaled(1'000'000'000);
    case 'm': return scaled(1'000'000);
    case 'u': return scaled(1'000);
    case 'n': return scaled(1);
    default: return std::nullopt;
  }
}

MessagePrefix read_prefix(const std::uint8_t* p) {
  // Widening to unsigned before the shift keeps a top byte of 0x80 or more out of the sign bit of
  // int. Five bytes must be readable at p.
  return {p[0], (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | p[4]};
}

void write_prefix(std::uint8_t* p, std::uint8_t flag, std::uint32_t length) {
  p[0] = flag;
  p[1] = static_cast<std::uint8_t>(length >> 24);
  p[2] = static_cast<std::uint8_t>(length >> 16);
  p[3] = static_cast<std::uint8_t>(length >> 8);
  p[4] = static_cast<std::uint8_t>(length);
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give a hex index of 0 to 15 and not a negative one. "5%"
  // followed by a newline becomes "5%25%0A".
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text);
  return out;
}

namespace text {
std::string malformed_method_name(std::string_view path) { return "malformed method name: " + log::quote(path); }
// The name goes in as given, so the text may need percent-encoding before it can travel as
// grpc-message.
std::string unknown_service(std::string_view service) { return fmt::format("unknown service {}", service); }
std::string unknown_method(std::string_view method, std::string_view service) {
  return fmt::format("unknown method {} for service {}", method, service);
}
std::string no_decompressor(std::string_view encoding) {
  return "grpc: Decompressor is not installed for grpc-encoding " + log::quote(encoding);
}
std::string received_too_large(std::uint64_t length, std::uint64_t max) {
  return fmt::format("grpc: received message larger than max ({} vs. {})", length, max);
}
std::string compressed_flag_with_identity() { return "grpc: compressed flag set with identity or empty encoding"; }
std::string unexpected_payload_format(int flag) {
  return fmt::format("grpc: received unexpected payload format {}", flag);
}
std::string unmarshalling_error(std::string_view description) {
  return fmt::format("grpc: error unmarshalling request: {}", description);
}
std::string sending_too_large(std::uint64_t length, std::uint64_t max) {
  return fmt::format("grpc: trying to send message larger than max ({} vs. {})", length, max);
}
}  // namespace text

}  // namespace dorn::rpc
