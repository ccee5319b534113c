#include "platform/rpc/rpc_connection.h"

#include <algorithm>
#include <cstring>

#include "platform/net/stream.h"
#include "platform/rpc/wire.h"

namespace dorn::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Each connection reads and writes in batches of up to this many bytes.
constexpr std::size_t buffer_size = 32768;
constexpr std::uint32_t max_frame_size = 16384;

// What one connection may hold of request messages not yet complete and of
// answers not yet sent before it stops returning credit on its connection
// window: eight messages of the largest size at once, or four beside a full
// window (16 MiB) of bytes in flight. Device calls carry a few hundred
// bytes; only a peer that piles up unfinished messages meets it.
constexpr std::size_t connection_budget = 32 * 1024 * 1024;
// Held whatever the rest of the process holds: one call of the largest size.
constexpr std::size_t connection_floor = message_prefix_size + max_receive_message_size;

// Opaque data of the server's keep-alive pings.
constexpr std::array<std::uint8_t, 8> keepalive_ping = {'d', 'o', 'r', 'n', 'k', 'e', 'e', 'p'};

std::string_view code_text(Code code, std::array<char, 4>& buf) {
  const int v = static_cast<int>(code);
  if (v >= 0 && v < 10) {
    buf[0] = static_cast<char>('0' + v);
    return {buf.data(), 1};
  }
  buf[0] = static_cast<char>('0' + (v / 10) % 10);
  buf[1] = static_cast<char>('0' + v % 10);
  return {buf.data(), 2};
}

http2::SessionOptions session_options() {
  http2::SessionOptions o;
  o.settings = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame_size}};
  o.write_buffer_size = buffer_size;
  // No concurrent-stream limit is announced, and calls are answered as they
  // complete, whatever their priority.
  o.keep_closed_streams = false;
  // Credit on the connection window follows the connection's budget.
  o.manual_flow_control = true;
  return o;
}

http2::ConnectionOptions connection_options(const ServerOptions& server) {
  http2::ConnectionOptions o;
  o.read_buffer_size = buffer_size;
  o.keep_read_buffer = true;
  // The handshake has one limit from acceptance; the client that fails it
  // is sent nothing but the server's SETTINGS.
  o.preface_timeout = server.handshake_timeout;
  o.check_preface_first = true;
  o.keepalive_time = server.keepalive_time;
  o.keepalive_timeout = server.keepalive_timeout;
  o.keepalive_ping = keepalive_ping;
  o.closing = http2::Closing::after_output;
  return o;
}

}  // namespace

RpcConnection::RpcConnection(Server& server, tcp::socket socket)
    : server_(server),
      opt_(server.options()),
      stream_(std::move(socket)),
      budget_(connection_budget, connection_floor),
      connection_(*this, session_options(), connection_options(opt_), stream_.socket().get_executor()),
      pings_(opt_.min_ping_interval_with_calls, opt_.min_ping_interval_idle) {
  error_code ec;
  const auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = net::address_text(ep);
}

awaitable<void> RpcConnection::run() { co_await connection_.serve(stream_); }

Call* RpcConnection::acquire() {
  if (free_.empty()) {
    calls_.push_back(std::make_unique<Call>());
    return calls_.back().get();
  }
  Call* c = free_.back();
  free_.pop_back();
  return c;
}

void RpcConnection::release(Call& c) {
  unhold(c);
  c.reset();
  free_.push_back(&c);
  return_credit(0);
}

// Bytes a call keeps (its message as received, its encoded answer) count
// against the connection's budget until the call is released.
void RpcConnection::hold(Call& c, std::size_t n) {
  c.held += n;
  budget_.add(n);
}

void RpcConnection::unhold(Call& c) {
  budget_.remove(c.held);
  c.held = 0;
}

// Connection credit for `n` more bytes received, returned at once while
// the connection is within its budget and kept back otherwise, so that
// what a peer can make the connection hold is the budget plus one window.
void RpcConnection::return_credit(std::size_t n) {
  withheld_ += n;
  if (withheld_ == 0 || !budget_.within()) return;
  session_.consume_connection(withheld_);
  withheld_ = 0;
  connection_.wake_writer();
}

// Over the budget with the peer's connection window spent, nothing more
// can arrive, while the calls that hold the budget may each wait for more
// of their messages. The newest unfinished calls are refused
// (REFUSED_STREAM: not processed, safe to send again) until the rest fit;
// the oldest always goes on, so every connection makes progress.
void RpcConnection::relieve() {
  if (withheld_ == 0 || budget_.within() ||
      session_.peer_connection_window() >= static_cast<std::int32_t>(max_frame_size))
    return;
  std::vector<Call*> unfinished;
  for (const auto& c : calls_)
    if (c->awaiting_message) unfinished.push_back(c.get());
  std::sort(unfinished.begin(), unfinished.end(), [](Call* a, Call* b) { return a->id > b->id; });
  for (std::size_t i = 0; i + 1 < unfinished.size() && !budget_.within(); ++i) {
    Call& c = *unfinished[i];
    c.done = true;
    c.awaiting_message = false;
    unhold(c);
    std::string().swap(c.body);
    session_.reset_stream(c.id, NGHTTP2_REFUSED_STREAM);
  }
  return_credit(0);
}

// Ends the call with a status and no message (a trailers-only answer).
void RpcConnection::finish(Call& c, Code code, std::string_view message) {
  c.done = true;
  c.awaiting_message = false;
  std::array<char, 4> code_buf;
  status_text_.clear();
  append_percent_encoded(status_text_, message);
  const http2::Header headers[] = {
      {":status", "200"},
      {"content-type", "application/grpc"},
      {"grpc-status", code_text(code, code_buf)},
      {"grpc-message", status_text_},
  };
  session_.submit_response(c.id, std::span(headers, message.empty() ? 3 : 4), nullptr);
}

void RpcConnection::reply(Call& c, const Message* message) {
  const std::size_t size = message != nullptr ? message->ByteSizeLong() : 0;
  if (size > max_send_message_size) {
    finish(c, Code::RESOURCE_EXHAUSTED, text::sending_too_large(size, max_send_message_size));
    return;
  }
  c.done = true;
  c.out.resize(message_prefix_size + size);
  auto* p = reinterpret_cast<std::uint8_t*>(c.out.data());
  write_prefix(p, 0, static_cast<std::uint32_t>(size));
  if (message != nullptr) message->SerializeWithCachedSizesToArray(p + message_prefix_size);
  c.out_pos = 0;
  hold(c, c.out.size());
  static constexpr http2::Header headers[] = {{":status", "200"}, {"content-type", "application/grpc"}};
  session_.submit_response(c.id, headers, &c);
}

void RpcConnection::on_begin_headers(std::int32_t id, bool trailers) {
  if (trailers) {
    if (Call* c = call_of(id)) c->in_trailers = true;
    return;
  }
  Call* c = acquire();
  c->id = id;
  c->ctx.peer = peer_;
  session_.set_stream_data(id, c);
}

void RpcConnection::on_header(std::int32_t id, std::string_view name, std::string_view value) {
  Call* c = call_of(id);
  if (c == nullptr || c->in_trailers || c->done) return;
  c->header_bytes += http2::header_list_size(name, value);
  if (c->header_bytes > max_header_block_size) {
    c->done = true;
    session_.reset_stream(id, NGHTTP2_FRAME_SIZE_ERROR);
    return;
  }
  if (name == ":path") {
    c->path.assign(value);
  } else if (name == "content-type") {
    c->grpc_content_type = is_grpc_content_type(value);
  } else if (name == "grpc-encoding") {
    c->encoding.assign(value);
  } else if (name == "grpc-timeout") {
    const auto timeout = parse_timeout(value);
    if (!timeout) {
      c->header_error = true;
    } else {
      const auto now = Clock::now();
      const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
      c->ctx.deadline = now + std::min(*timeout, room);
    }
  }
}

void RpcConnection::on_headers_end(std::int32_t id, bool) {
  Call* c = call_of(id);
  if (c == nullptr || c->done || c->in_trailers) return;
  if (!c->grpc_content_type || c->header_error) {
    c->done = true;
    session_.reset_stream(id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  const auto path = split_method_path(c->path);
  if (!path) return finish(*c, Code::RESOURCE_EXHAUSTED, text::malformed_method_name(c->path));
  const Server::Registered* service = server_.find_service(path->service);
  if (service == nullptr) return finish(*c, Code::UNIMPLEMENTED, text::unknown_service(path->service));
  for (const MethodDesc& m : service->desc->methods) {
    if (m.method_name == path->method) {
      c->method = &m;
      break;
    }
  }
  if (c->method == nullptr) return finish(*c, Code::UNIMPLEMENTED, text::unknown_method(path->method, path->service));
  if (!c->encoding.empty() && c->encoding != "identity")
    return finish(*c, Code::UNIMPLEMENTED, text::no_decompressor(c->encoding));
  c->impl = service->impl;
  c->awaiting_message = true;
}

void RpcConnection::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  // Stream windows reopen at once: the connection window alone bounds
  // what the peer can make the connection hold.
  session_.consume_stream(id, data.size());
  if (Call* c = call_of(id); c != nullptr && c->awaiting_message) {
    const std::size_t before = c->body.size();
    take_message(*c, data);
    if (c->body.size() > before) hold(*c, c->body.size() - before);
  }
  return_credit(data.size());
}

void RpcConnection::take_message(Call& c, std::span<const std::uint8_t> data) {
  auto take = [&](std::size_t upto) {
    const std::size_t n = std::min(upto - c.body.size(), data.size());
    c.body.append(reinterpret_cast<const char*>(data.data()), n);
    data = data.subspan(n);
  };
  if (c.message_end == 0) {
    take(message_prefix_size);
    if (c.body.size() < message_prefix_size) return;
    const auto prefix = read_prefix(reinterpret_cast<const std::uint8_t*>(c.body.data()));
    if (prefix.length > max_receive_message_size)
      return finish(c, Code::RESOURCE_EXHAUSTED, text::received_too_large(prefix.length, max_receive_message_size));
    c.message_end = message_prefix_size + prefix.length;
    c.body.reserve(c.message_end);
  }
  take(c.message_end);
  if (c.body.size() == c.message_end) message_complete(c);
}

void RpcConnection::message_complete(Call& c) {
  c.awaiting_message = false;
  const std::uint8_t flag = static_cast<std::uint8_t>(c.body[0]);
  // The encoding was refused unless it is identity or none, so a set
  // flag can only contradict it.
  if (flag == 1) return finish(c, Code::INTERNAL, text::compressed_flag_with_identity());
  if (flag > 1) return finish(c, Code::INTERNAL, text::unexpected_payload_format(flag));
  c.done = true;
  c.handler_running = true;
  connection_.spawn(run_call(c));
}

awaitable<void> RpcConnection::run_call(Call& c) {
  StatusOr<Reply> result = Status{};
  try {
    const CallDecoder decoder(c);
    result = co_await c.method->handler(c.impl, c.ctx, decoder, nullptr);
  } catch (const std::exception& e) {
    result = Status{Code::UNKNOWN, e.what()};
  } catch (...) {
    result = Status{Code::UNKNOWN, "unknown failure"};
  }
  c.handler_running = false;
  if (!c.stream_open) {
    release(c);
  } else if (!connection_.stopped()) {
    if (result.ok()) {
      reply(c, result.value().get());
    } else {
      finish(c, result.status().code, result.status().message);
    }
    connection_.wake_writer();
  }
}

void RpcConnection::on_end_stream(std::int32_t id) {
  Call* c = call_of(id);
  if (c == nullptr) return;
  c->remote_closed = true;
  if (c->awaiting_message) finish(*c, Code::UNKNOWN, c->body.empty() ? "EOF" : "unexpected EOF");
}

void RpcConnection::on_stream_close(std::int32_t id, std::uint32_t) {
  Call* c = call_of(id);
  if (c == nullptr) return;
  c->stream_open = false;
  session_.set_stream_data(id, nullptr);
  if (!c->handler_running) release(*c);
}

void RpcConnection::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_DATA) {
    if (bandwidth_.on_data(frame.hd.length, budget_)) session_.submit_ping(BandwidthEstimate::ping_data);
  } else if (frame.hd.type == NGHTTP2_PING) {
    if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      if (std::memcmp(frame.ping.opaque_data, BandwidthEstimate::ping_data.data(), 8) == 0) {
        if (const std::int32_t window = bandwidth_.on_ack(budget_)) {
          session_.set_local_window_size(0, window);
          const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)};
          session_.submit_settings(std::span(&entry, 1));
        }
      }
    } else if (pings_.on_ping(Clock::now(), session_.open_streams() > 0)) {
      session_.submit_goaway(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings", session_.last_peer_stream_id(), true);
    }
  }
}

void RpcConnection::on_frame_sent(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
  pings_.on_answer_sent();
  // The answer is complete while the client may still be sending: ask it
  // to stop without an error.
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    Call* c = call_of(frame.hd.stream_id);
    if (c != nullptr && !c->remote_closed) session_.reset_stream(frame.hd.stream_id, NGHTTP2_NO_ERROR);
  }
}

}  // namespace dorn::rpc
