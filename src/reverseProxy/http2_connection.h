// HTTP/2 connection handling on a TLS proxy listener (after ALPN "h2"):
// the connection's session, its streams and the task that serves each.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http2/budget.h"
#include "platform/http2/session.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/http2_stream.h"

namespace dorn::reverseProxy {

// Serves the connection's streams until either side closes it or sends
// GOAWAY; each stream goes to handler on a task of its own.
awaitable<void> serve_http2(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls);

class Http2Connection final : public http2::SessionHandler {
 public:
  Http2Connection(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls,
                  const boost::asio::any_io_executor& ex);

  awaitable<void> run();

  // For streams.
  http2::Session& session() { return session_; }
  bool stopped() const { return stopped_; }
  void wake_writer() { wake_.cancel(); }
  void consume(std::int32_t id, std::size_t n) {
    if (stopped_ || n == 0) return;
    session_.consume(id, n);
    wake_writer();
  }
  const std::string& remote() const { return remote_; }
  const TlsState& tls() const { return tls_; }
  http2::ConnectionBudget& budget() { return budget_; }
  // A stream's queue shrank: the streams waiting for the budget go on once
  // it is within.
  void on_budget_released() {
    if (budget_waiters_ == 0 || !budget_.within()) return;
    for (auto& [id, s] : streams_) s->on_budget();
  }
  std::size_t budget_waiters_ = 0;

  // SessionHandler
  void on_begin_headers(std::int32_t id, bool trailers) override;
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int32_t id, bool end_stream) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t id) override;
  void on_stream_close(std::int32_t id, std::uint32_t code) override;
  void on_frame_recv(const nghttp2_frame& frame) override;
  void on_frame_sent(const nghttp2_frame& frame) override;

 private:
  Http2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void erase_if_done(Http2Stream* s) {
    if (!s->running_ && !s->starting_ && s->closed_) streams_.erase(s->id());
  }

  awaitable<void> refuse(const std::string& debug);
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<void> watch_preface();
  awaitable<void> drain_input();
  awaitable<void> serve_stream(Http2Stream* s);
  void start_streams();
  void stop();
  void closing(const std::string& why);

  std::unique_ptr<net::Stream> conn_;
  Handler& handler_;
  std::string remote_;
  TlsState tls_;
  boost::asio::any_io_executor ex_;
  http2::ConnectionBudget budget_;  // outlives the streams
  http2::Session session_;
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
  std::vector<Http2Stream*> to_start_;
  std::size_t live_ = 0;  // stream tasks still running

  boost::asio::steady_timer wake_;      // wakes the writer
  boost::asio::steady_timer deadline_;  // preface and first SETTINGS
  boost::asio::steady_timer drained_;   // the last stream task ended
  std::string magic_;                   // the first bytes, for the preface log line
  bool magic_done_ = false;
  bool settings_seen_ = false;
  bool reading_done_ = false;
  bool stopped_ = false;
  bool our_goaway_ = false;
};

}  // namespace dorn::reverseProxy
