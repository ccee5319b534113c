// One connection of the RPC server over the shared HTTP/2 connection
// loop: the calls of its streams, each handler on a coroutine of its own,
// the ping policy and the window growth. The loop's options give it the
// port's own handshake and the server's keep-alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http2/budget.h"
#include "platform/http2/connection.h"
#include "platform/http2/session.h"
#include "platform/net/stream.h"
#include "platform/rpc/bandwidth_estimate.h"
#include "platform/rpc/call.h"
#include "platform/rpc/ping_policy.h"
#include "platform/rpc/server.h"

namespace dorn::rpc {

class RpcConnection final : public http2::ConnectionHandler {
 public:
  RpcConnection(Server& server, boost::asio::ip::tcp::socket socket);

  // Serves the connection until it ends; returns once no handler runs.
  boost::asio::awaitable<void> run();

 private:
  using Clock = std::chrono::steady_clock;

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

  // ConnectionHandler
  void on_input() override { relieve(); }
  bool has_streams() const override { return session_.open_streams() > 0; }
  void on_begin_headers(std::int32_t id, bool trailers) override;
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int32_t id, bool end_stream) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t id) override;
  void on_stream_close(std::int32_t id, std::uint32_t error_code) override;
  void on_frame_recv(const nghttp2_frame& frame) override;
  void on_frame_sent(const nghttp2_frame& frame) override;

  Server& server_;
  const ServerOptions& opt_;
  net::TcpStream stream_;
  std::string peer_;
  std::string status_text_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::vector<Call*> free_;
  http2::ConnectionBudget budget_;
  std::size_t withheld_ = 0;       // connection credit not yet returned
  http2::Connection connection_;   // after calls_: its session goes before them
  http2::Session& session_ = connection_.session();

  PingPolicy pings_;
  BandwidthEstimate bandwidth_;
};

}  // namespace dorn::rpc
