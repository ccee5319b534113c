// HTTP/2 connection handling on a TLS proxy listener (after ALPN "h2"):
// the connection's session, its streams and the task that serves each.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http2/budget.h"
#include "platform/http2/connection.h"
#include "platform/http2/session.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/http2_stream.h"

namespace dorn::reverseProxy {

// Serves the connection's streams until either side closes it or sends
// GOAWAY; each stream goes to handler on a task of its own. Instantiated
// for net::TlsStream and net::TcpStream.
template <http2::ServerStream Stream>
awaitable<void> serve_http2(std::unique_ptr<Stream> stream, Handler& handler, std::string remote, TlsState tls);

class ProxyHttp2Connection final : public http2::ConnectionHandler {
 public:
  ProxyHttp2Connection(Handler& handler, std::string remote, TlsState tls, const boost::asio::any_io_executor& ex);

  // Refuses a connection under the TLS floor, or serves it.
  template <http2::ServerStream Stream>
  awaitable<void> serve(Stream& stream);

  // For streams.
  http2::Session& session() { return session_; }
  bool stopped() const { return connection_.stopped(); }
  void wake_writer() { connection_.wake_writer(); }
  void consume(std::int32_t id, std::size_t n) {
    if (stopped() || n == 0) return;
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

  // ConnectionHandler
  void on_input() override { start_streams(); }
  bool has_streams() const override { return !streams_.empty(); }
  void on_bad_preface(std::string_view received) override;
  void on_settings_timeout() override;
  void on_failure(std::string_view what) override;
  void on_closed() override;
  void on_begin_headers(std::int32_t id, bool trailers) override;
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int32_t id, bool end_stream) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t id) override;
  void on_stream_close(std::int32_t id, std::uint32_t code) override;
  void on_frame_sent(const nghttp2_frame& frame) override;

 private:
  Http2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void erase_if_done(Http2Stream* s) {
    if (!s->running_ && !s->starting_ && s->closed_) streams_.erase(s->id());
  }

  awaitable<void> serve_stream(Http2Stream* s);
  void start_streams();

  Handler& handler_;
  std::string remote_;
  TlsState tls_;
  boost::asio::any_io_executor ex_;
  http2::ConnectionBudget budget_;  // outlives the streams
  http2::Connection connection_;
  http2::Session& session_ = connection_.session();
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
  std::vector<Http2Stream*> to_start_;
  bool our_goaway_ = false;
};

}  // namespace dorn::reverseProxy
