/*
 * Keeps a call's buffers for reuse, hands out its encoded answer in pieces, and parses its request
 * while catching protobuf's log text for the error status.
 */
#include "platform/rpc/call.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/rpc/wire.h"

namespace dorn::rpc {
namespace {

// Set only while decode() parses on this thread, so parallel parses cannot mix their messages;
// other log output is dropped.
thread_local std::string* parse_log = nullptr;

void protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (parse_log != nullptr) *parse_log = message;
}

std::string parse_failure(const std::string& log_text) {
  if (log_text.find("UTF-8") != std::string::npos) return "string field contains invalid UTF-8";
  return "cannot parse invalid wire-format data";
}

}  // namespace

// Leaves held alone: its bytes must come off the connection's budget first, as release() does.
void Call::reset() {
  id = 0;
  path.clear();
  encoding.clear();
  header_bytes = 0;
  grpc_content_type = header_error = in_trailers = done = awaiting_message = remote_closed = false;
  stream_open = true;
  handler_running = false;
  message_end = 0;
  method = nullptr;
  impl = nullptr;
  ctx.deadline.reset();
  body.clear();
  out.clear();
  if (body.capacity() > 65536) std::string().swap(body);
  if (out.capacity() > 65536) std::string().swap(out);
  out_pos = 0;
}

// With 40000 bytes in out and a 16384-byte buf, successive reads give 16384, 16384 and 7232, the
// last with end_with_trailers.
http2::DataChunk Call::read(std::int32_t, std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), out.size() - out_pos);
  std::memcpy(buf.data(), out.data() + out_pos, n);
  out_pos += n;
  return {n, out_pos == out.size() ? http2::DataState::end_with_trailers : http2::DataState::more};
}

// Needs the whole prefix in body, or the size subtraction would wrap.
Status CallDecoder::decode(Message& request) const {
  std::string log_text;
  parse_log = &log_text;
  const bool ok = request.ParseFromArray(call_.body.data() + message_prefix_size,
                                         static_cast<int>(call_.body.size() - message_prefix_size));
  parse_log = nullptr;
  if (ok) return {};
  return {Code::INTERNAL, text::unmarshalling_error(parse_failure(log_text))};
}

void capture_parse_failures() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(protobuf_log); });
}

}  // namespace dorn::rpc
