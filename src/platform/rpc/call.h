// One call of the RPC server: one HTTP/2 stream, its request message as
// received and its encoded answer, which the session pulls as a body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http2/session.h"
#include "platform/rpc/service.h"

namespace dorn::rpc {

// Reused across the calls of a connection so that its buffers keep their
// capacity.
struct Call final : http2::DataSource {
  std::int32_t id = 0;
  std::string path;
  std::string encoding;
  std::size_t header_bytes = 0;
  bool grpc_content_type = false;
  bool header_error = false;
  bool in_trailers = false;
  bool done = false;            // reset or answered: later input is ignored
  bool awaiting_message = false;
  bool remote_closed = false;
  bool stream_open = true;
  bool handler_running = false;
  std::size_t message_end = 0;  // prefix + length, once the prefix is known
  std::size_t held = 0;         // body and out bytes counted in the connection's budget
  const MethodDesc* method = nullptr;
  void* impl = nullptr;
  Context ctx;
  std::string body;             // prefix and message as received
  std::string out;              // prefix and encoded response
  std::size_t out_pos = 0;
  std::array<http2::Header, 1> trailer{{{"grpc-status", "0"}}};

  // Ready for the next call; a large message does not stay pinned by an
  // idle connection.
  void reset();

  http2::DataChunk read(std::int32_t, std::span<std::uint8_t> buf) override;
  std::span<const http2::Header> trailers(std::int32_t) override { return trailer; }
};

// Hands the call's message to the method handler's decoding.
class CallDecoder final : public Decoder {
 public:
  explicit CallDecoder(const Call& call) : call_(call) {}
  Status decode(Message& request) const override;

 private:
  const Call& call_;
};

// The protobuf runtime reports why a parse failed only through its log:
// routes that log into CallDecoder, on the parsing thread, instead of
// standard error. Called once before the first call is served.
void capture_parse_failures();

}  // namespace dorn::rpc
