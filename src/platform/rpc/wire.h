// The pieces of the gRPC over HTTP/2 protocol that need no connection: the
// request header tests, the method path, the message prefix, grpc-message
// encoding, and the texts of the statuses the server itself sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorn::rpc {

// Largest request message, checked from the prefix before the body is read.
inline constexpr std::size_t max_receive_message_size = 4194304;
// Largest encoded response message.
inline constexpr std::size_t max_send_message_size = 2147483647;
// Largest request header block (names, values and 32 bytes per field).
inline constexpr std::size_t max_header_block_size = 16777216;
// The 5-byte prefix of every message: compression flag, big-endian length.
inline constexpr std::size_t message_prefix_size = 5;

// "application/grpc", alone or followed by "+subtype" or ";parameters".
bool is_grpc_content_type(std::string_view value);

struct MethodPath {
  std::string_view service;
  std::string_view method;
};

// One leading "/" is dropped and the rest is cut at its last "/". Empty
// when no "/" is left to cut at.
std::optional<MethodPath> split_method_path(std::string_view path);

// grpc-timeout: 1 to 8 digits and a unit (H, M, S, m, u, n). Empty when
// malformed.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

struct MessagePrefix {
  std::uint8_t flag;
  std::uint32_t length;
};
MessagePrefix read_prefix(const std::uint8_t* p);
void write_prefix(std::uint8_t* p, std::uint8_t flag, std::uint32_t length);

// grpc-message: bytes outside printable ASCII, and "%", as %XX.
void append_percent_encoded(std::string& out, std::string_view text);
std::string percent_encode(std::string_view text);

// The texts of the statuses the server ends calls with.
namespace text {
std::string malformed_method_name(std::string_view path);
std::string unknown_service(std::string_view service);
std::string unknown_method(std::string_view method, std::string_view service);
std::string no_decompressor(std::string_view encoding);
std::string received_too_large(std::uint64_t length, std::uint64_t max);
std::string compressed_flag_with_identity();
std::string unexpected_payload_format(int flag);
std::string unmarshalling_error(std::string_view description);
std::string sending_too_large(std::uint64_t length, std::uint64_t max);
}  // namespace text

}  // namespace dorn::rpc
