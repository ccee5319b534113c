// One connection of the RPC server: its own handshake, the calls of its
// streams, each handler on a coroutine of its own, the ping policy, the
// server's keep-alive and the window growth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http2/budget.h"
#include "platform/http2/session.h"
#include "platform/rpc/bandwidth_estimate.h"
#include "platform/rpc/call.h"
#include "platform/rpc/ping_policy.h"
#include "platform/rpc/server.h"

namespace dorn::rpc {

class Connection final : public http2::SessionHandler {
 public:
  Connection(Server& server, boost::asio::ip::tcp::socket socket);

  // Serves the connection until it ends; returns once no handler runs.
  boost::asio::awaitable<void> run();

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> keepalive_loop();
  void kick();
  void abort();

  Call* call_of(std::int32_t id) const { return static_cast<Call*>(session_.stream_data(id)); }
  Call* acquire();
  void release(Call& c);
  void hold(Call& c, std::size_t n);
  void unhold(Call& c);
  void return_credit(std::size_t n);
  void relieve();

  void finish(Call& c, Code code, std::string_view message);
  void reply(Call& c, const Message* message);
  void take_message(Call& c, std::span<const std::uint8_t> data);
  void message_complete(Call& c);
  boost::asio::awaitable<void> run_call(Call& c);

  // SessionHandler
  void on_begin_headers(std::int32_t id, bool trailers) override;
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int32_t id, bool end_stream) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t id) override;
  void on_stream_close(std::int32_t id, std::uint32_t error_code) override;
  void on_frame_recv(const nghttp2_frame& frame) override;
  void on_frame_sent(const nghttp2_frame& frame) override;

  static constexpr std::size_t buffer_size = 32768;

  Server& server_;
  const ServerOptions& opt_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer keepalive_;
  boost::asio::steady_timer idle_;
  std::string peer_;
  std::string status_text_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::vector<Call*> free_;
  http2::ConnectionBudget budget_;
  std::size_t withheld_ = 0;  // connection credit not yet returned
  http2::Session session_;    // after calls_: destroyed before them
  std::array<std::uint8_t, buffer_size> rbuf_;
  std::size_t handshake_bytes_ = 0;
  Clock::time_point last_receive_{};
  bool aborted_ = false;
  bool reading_done_ = false;
  std::size_t running_handlers_ = 0;

  PingPolicy pings_;
  BandwidthEstimate bandwidth_;
};

}  // namespace dorn::rpc
