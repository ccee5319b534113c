#include "platform/rpc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/http2/budget.h"
#include "platform/http2/session.h"
#include "platform/net/runtime.h"
#include "platform/net/stream.h"
#include "platform/net/tcp_options.h"
#include "platform/rpc/wire.h"

namespace dorn::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t buffer_size = 32768;
constexpr std::uint32_t max_frame_size = 16384;
constexpr std::int32_t max_window = 16777216;
constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t frame_header_size = 9;

// What one connection may hold of request messages not yet complete and of
// answers not yet sent before it stops returning credit on its connection
// window: eight messages of the largest size at once, or four beside a full
// window (16 MiB) of bytes in flight. Device calls carry a few hundred
// bytes; only a peer that piles up unfinished messages meets it.
constexpr std::size_t connection_budget = 32 * 1024 * 1024;
// Held whatever the rest of the process holds: one call of the largest size.
constexpr std::size_t connection_floor = message_prefix_size + max_receive_message_size;

// Opaque data of the server's own pings, told apart by their acknowledgements.
constexpr std::array<std::uint8_t, 8> bdp_ping = {'d', 'o', 'r', 'n', 'b', 'd', 'p', '1'};
constexpr std::array<std::uint8_t, 8> keepalive_ping = {'d', 'o', 'r', 'n', 'k', 'e', 'e', 'p'};

// The protobuf runtime reports why a parse failed only through its log;
// catch the text on the parsing thread instead of letting it reach
// standard error.
thread_local std::string* parse_log = nullptr;
void protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (parse_log != nullptr) *parse_log = message;
}

std::string parse_failure(const std::string& log_text) {
  if (log_text.find("UTF-8") != std::string::npos) return "string field contains invalid UTF-8";
  return "cannot parse invalid wire-format data";
}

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

class Connection;

// One call (one HTTP/2 stream). Reused across the calls of a connection so
// that its buffers keep their capacity.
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

  void reset() {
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
    // A large message should not stay pinned by an idle connection.
    if (body.capacity() > 65536) std::string().swap(body);
    if (out.capacity() > 65536) std::string().swap(out);
    out_pos = 0;
  }

  http2::DataChunk read(std::int32_t, std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), out.size() - out_pos);
    std::memcpy(buf.data(), out.data() + out_pos, n);
    out_pos += n;
    return {n, out_pos == out.size() ? http2::DataState::end_with_trailers : http2::DataState::more};
  }

  std::span<const http2::Header> trailers(std::int32_t) override { return trailer; }
};

class CallDecoder final : public Decoder {
 public:
  explicit CallDecoder(const Call& call) : call_(call) {}
  Status decode(Message& request) const override {
    std::string log_text;
    parse_log = &log_text;
    const bool ok = request.ParseFromArray(call_.body.data() + message_prefix_size,
                                           static_cast<int>(call_.body.size() - message_prefix_size));
    parse_log = nullptr;
    if (ok) return {};
    return {Code::INTERNAL, text::unmarshalling_error(parse_failure(log_text))};
  }

 private:
  const Call& call_;
};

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

class Connection final : public http2::SessionHandler {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server),
        opt_(server.options()),
        socket_(std::move(socket)),
        wake_(socket_.get_executor()),
        keepalive_(socket_.get_executor()),
        idle_(socket_.get_executor()),
        session_(*this, session_options()) {
    error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    if (!ec) peer_ = net::address_text(ep);
  }

  awaitable<void> run() {
    asio::steady_timer deadline(socket_.get_executor());
    deadline.expires_after(opt_.handshake_timeout);
    const auto first = co_await (handshake() || deadline.async_wait(use_tuple));
    if (first.index() != 0 || !std::get<0>(first)) {
      abort();
      co_return;
    }
    last_receive_ = Clock::now();
    co_await (read_loop() && write_loop() && keepalive_loop());
    abort();
    while (running_handlers_ > 0) {
      idle_.expires_at(Clock::time_point::max());
      co_await idle_.async_wait(use_tuple);
    }
  }

 private:
  // Sends the server's SETTINGS, then waits for the client preface and a
  // whole first frame, which must be SETTINGS. Nothing else leaves before.
  awaitable<bool> handshake() {
    const auto settings = session_.take_output();
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(settings.data(), settings.size()), use_tuple);
    if (wec) co_return false;
    std::size_t have = 0;
    std::size_t need = client_preface.size() + frame_header_size;
    bool header_checked = false;
    for (;;) {
      while (have < need) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_.data() + have, rbuf_.size() - have), use_tuple);
        if (ec) co_return false;
        const bool had_preface = have >= client_preface.size();
        have += n;
        if (!had_preface && have >= client_preface.size() &&
            std::memcmp(rbuf_.data(), client_preface.data(), client_preface.size()) != 0)
          co_return false;
      }
      if (header_checked) break;
      const std::uint8_t* h = rbuf_.data() + client_preface.size();
      const std::uint32_t length = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
      if (h[3] != NGHTTP2_SETTINGS || (h[4] & NGHTTP2_FLAG_ACK) != 0 || length > max_frame_size) co_return false;
      header_checked = true;
      need += length;
    }
    handshake_bytes_ = have;
    co_return true;
  }

  awaitable<void> read_loop() {
    try {
      if (session_.feed({rbuf_.data(), handshake_bytes_})) {
        abort();
        co_return;
      }
      kick();
      while (!aborted_ && session_.want_read()) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_), use_tuple);
        if (ec) break;
        last_receive_ = Clock::now();
        if (session_.feed({rbuf_.data(), n})) {
          abort();
          co_return;
        }
        relieve();
        kick();
      }
    } catch (...) {
      abort();
      co_return;
    }
    reading_done_ = true;
    kick();
  }

  awaitable<void> write_loop() {
    try {
      while (!aborted_) {
        const auto out = session_.take_output();
        if (!out.empty()) {
          auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out.data(), out.size()), use_tuple);
          if (ec) break;
          continue;
        }
        if (reading_done_ || (!session_.want_read() && !session_.want_write())) break;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(use_tuple);
      }
    } catch (...) {
    }
    abort();
  }

  awaitable<void> keepalive_loop() {
    while (!aborted_) {
      keepalive_.expires_at(last_receive_ + opt_.keepalive_time);
      auto [ec] = co_await keepalive_.async_wait(use_tuple);
      if (ec || aborted_) co_return;
      if (Clock::now() < last_receive_ + opt_.keepalive_time) continue;
      const auto sent = Clock::now();
      session_.submit_ping(keepalive_ping);
      kick();
      keepalive_.expires_after(opt_.keepalive_timeout);
      auto [ec2] = co_await keepalive_.async_wait(use_tuple);
      if (ec2 || aborted_) co_return;
      if (last_receive_ < sent) {
        abort();
        co_return;
      }
    }
  }

  // Wakes the writer: something may have been queued on the session.
  void kick() { wake_.cancel(); }

  void abort() {
    if (aborted_) return;
    aborted_ = true;
    error_code ignored;
    socket_.close(ignored);
    wake_.cancel();
    keepalive_.cancel();
  }

  Call* call_of(std::int32_t id) const { return static_cast<Call*>(session_.stream_data(id)); }

  Call* acquire() {
    if (free_.empty()) {
      calls_.push_back(std::make_unique<Call>());
      return calls_.back().get();
    }
    Call* c = free_.back();
    free_.pop_back();
    return c;
  }

  void release(Call* c) {
    unhold(*c);
    c->reset();
    free_.push_back(c);
    return_credit(0);
  }

  // Bytes a call keeps (its message as received, its encoded answer) count
  // against the connection's budget until the call is released.
  void hold(Call& c, std::size_t n) {
    c.held += n;
    budget_.add(n);
  }
  void unhold(Call& c) {
    budget_.remove(c.held);
    c.held = 0;
  }

  // Connection credit for `n` more bytes received, returned at once while
  // the connection is within its budget and kept back otherwise, so that
  // what a peer can make the connection hold is the budget plus one window.
  void return_credit(std::size_t n) {
    withheld_ += n;
    if (withheld_ == 0 || !budget_.within()) return;
    session_.consume_connection(withheld_);
    withheld_ = 0;
    kick();
  }

  // Over the budget with the peer's connection window spent, nothing more
  // can arrive, while the calls that hold the budget may each wait for more
  // of their messages. The newest unfinished calls are refused
  // (REFUSED_STREAM: not processed, safe to send again) until the rest fit;
  // the oldest always goes on, so every connection makes progress.
  void relieve() {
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
  void finish(Call& c, Code code, std::string_view message) {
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

  void reply(Call& c, const Message* message) {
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

  void on_begin_headers(std::int32_t id, bool trailers) override {
    if (trailers) {
      if (Call* c = call_of(id)) c->in_trailers = true;
      return;
    }
    Call* c = acquire();
    c->id = id;
    c->ctx.peer = peer_;
    session_.set_stream_data(id, c);
  }

  void on_header(std::int32_t id, std::string_view name, std::string_view value) override {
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

  void on_headers_end(std::int32_t id, bool) override {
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
    if (c->method == nullptr)
      return finish(*c, Code::UNIMPLEMENTED, text::unknown_method(path->method, path->service));
    if (!c->encoding.empty() && c->encoding != "identity")
      return finish(*c, Code::UNIMPLEMENTED, text::no_decompressor(c->encoding));
    c->impl = service->impl;
    c->awaiting_message = true;
  }

  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override {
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

  void take_message(Call& c, std::span<const std::uint8_t> data) {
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

  void message_complete(Call& c) {
    c.awaiting_message = false;
    const std::uint8_t flag = static_cast<std::uint8_t>(c.body[0]);
    // The encoding was refused unless it is identity or none, so a set
    // flag can only contradict it.
    if (flag == 1) return finish(c, Code::INTERNAL, text::compressed_flag_with_identity());
    if (flag > 1) return finish(c, Code::INTERNAL, text::unexpected_payload_format(flag));
    c.done = true;
    c.handler_running = true;
    ++running_handlers_;
    asio::co_spawn(socket_.get_executor(), run_call(c), asio::detached);
  }

  awaitable<void> run_call(Call& c) {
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
    --running_handlers_;
    if (!c.stream_open) {
      release(c);
    } else if (!aborted_) {
      if (result.ok()) {
        reply(c, result.value().get());
      } else {
        finish(c, result.status().code, result.status().message);
      }
      kick();
    }
    if (running_handlers_ == 0) idle_.cancel();
  }

  void on_end_stream(std::int32_t id) override {
    Call* c = call_of(id);
    if (c == nullptr) return;
    c->remote_closed = true;
    if (c->awaiting_message) finish(*c, Code::UNKNOWN, c->body.empty() ? "EOF" : "unexpected EOF");
  }

  void on_stream_close(std::int32_t id, std::uint32_t) override {
    Call* c = call_of(id);
    if (c == nullptr) return;
    c->stream_open = false;
    session_.set_stream_data(id, nullptr);
    if (!c->handler_running) release(*c);
  }

  void release(Call& c) { release(&c); }

  void on_frame_recv(const nghttp2_frame& frame) override {
    if (frame.hd.type == NGHTTP2_DATA) {
      measure_bandwidth(frame.hd.length);
    } else if (frame.hd.type == NGHTTP2_PING) {
      if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        if (std::memcmp(frame.ping.opaque_data, bdp_ping.data(), bdp_ping.size()) == 0) on_bdp_ack();
      } else {
        on_client_ping();
      }
    }
  }

  void on_frame_sent(const nghttp2_frame& frame) override {
    if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
    sent_since_ping_ = true;
    // The answer is complete while the client may still be sending: ask it
    // to stop without an error.
    if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Call* c = call_of(frame.hd.stream_id);
      if (c != nullptr && !c->remote_closed) session_.reset_stream(frame.hd.stream_id, NGHTTP2_NO_ERROR);
    }
  }

  void on_client_ping() {
    const auto now = Clock::now();
    if (sent_since_ping_) {
      sent_since_ping_ = false;
      ping_strikes_ = 0;
    } else if (had_ping_) {
      const auto interval =
          session_.open_streams() > 0 ? opt_.min_ping_interval_with_calls : opt_.min_ping_interval_idle;
      if (now - last_ping_ < interval) ++ping_strikes_;
    }
    had_ping_ = true;
    last_ping_ = now;
    if (ping_strikes_ > 2)
      session_.submit_goaway(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings", session_.last_peer_stream_id(), true);
  }

  // Window growth: a ping rides along with incoming data; what arrives
  // until its acknowledgement estimates the bandwidth-delay product. While
  // the sample fills most of the window and the bandwidth still rises, the
  // windows grow to twice the sample.
  void measure_bandwidth(std::size_t bytes) {
    // Over the budget the window must not grow: a larger one is more credit.
    if (window_ >= max_window || !budget_.within()) return;
    if (!bdp_pinging_) {
      bdp_pinging_ = true;
      bdp_sample_ = 0;
      bdp_sent_ = Clock::now();
      session_.submit_ping(bdp_ping);
    }
    bdp_sample_ += bytes;
  }

  void on_bdp_ack() {
    if (!bdp_pinging_) return;
    bdp_pinging_ = false;
    if (!budget_.within()) return;
    const double rtt = std::max(std::chrono::duration<double>(Clock::now() - bdp_sent_).count(), 1e-6);
    if (bdp_sample_ < static_cast<std::size_t>(window_) * 2 / 3) return;
    const double bandwidth = static_cast<double>(bdp_sample_) / rtt;
    if (bandwidth < bandwidth_max_) return;
    bandwidth_max_ = bandwidth;
    const auto grown = static_cast<std::int32_t>(std::min<std::size_t>(bdp_sample_ * 2, max_window));
    if (grown <= window_) return;
    window_ = grown;
    session_.set_local_window_size(0, window_);
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window_)};
    session_.submit_settings(std::span(&entry, 1));
  }

  Server& server_;
  const ServerOptions& opt_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  asio::steady_timer keepalive_;
  asio::steady_timer idle_;
  std::string peer_;
  std::string status_text_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::vector<Call*> free_;
  http2::ConnectionBudget budget_{connection_budget, connection_floor};
  std::size_t withheld_ = 0;  // connection credit not yet returned
  http2::Session session_;  // after calls_: destroyed before them
  std::array<std::uint8_t, buffer_size> rbuf_;
  std::size_t handshake_bytes_ = 0;
  Clock::time_point last_receive_{};
  bool aborted_ = false;
  bool reading_done_ = false;
  std::size_t running_handlers_ = 0;

  bool sent_since_ping_ = false;
  bool had_ping_ = false;
  int ping_strikes_ = 0;
  Clock::time_point last_ping_{};

  std::int32_t window_ = NGHTTP2_INITIAL_WINDOW_SIZE;
  bool bdp_pinging_ = false;
  std::size_t bdp_sample_ = 0;
  Clock::time_point bdp_sent_{};
  double bandwidth_max_ = 0;
};

}  // namespace

Server::Server(ServerOptions options) : options_(options) {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(protobuf_log); });
}

Server::~Server() = default;

void Server::register_service(const ServiceDesc& desc, void* impl) {
  if (find_service(desc.service_name) != nullptr)
    throw std::logic_error("grpc: Server.RegisterService found duplicate service registration for \"" +
                           std::string(desc.service_name) + "\"");
  services_.push_back({&desc, impl});
}

const Server::Registered* Server::find_service(std::string_view name) const {
  for (const Registered& r : services_)
    if (r.desc->service_name == name) return &r;
  return nullptr;
}

awaitable<error_code> Server::serve(tcp::acceptor& acceptor) {
  net::AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    net::Placement where = net::place_connection(acceptor.get_executor());
    auto [ec, accepted] = co_await acceptor.async_accept(where.executor(), use_tuple);
    if (ec) {
      if (!net::is_temporary_accept_error(ec)) co_return ec;
      pause.expires_after(backoff.next());
      co_await pause.async_wait(use_tuple);
      continue;
    }
    backoff.reset();
    where.hold();
    tcp::socket socket(std::move(accepted));
    net::set_no_delay_and_keepalive(socket, std::chrono::seconds(15));
    auto ex = where.executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), std::move(where)), asio::detached);
  }
}

awaitable<void> Server::serve_connection(tcp::socket socket, net::Placement) {
  net::ServedConnection served;  // ends after the connection's own state
  auto connection = std::make_unique<Connection>(*this, std::move(socket));
  co_await connection->run();
}

}  // namespace dorn::rpc
