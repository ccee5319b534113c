// The gRPC server: unary calls of registered services over plain HTTP/2
// (prior knowledge), one coroutine per connection and one per call, each
// connection on one context of the process's group (or on a strand of a
// context run by several threads).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/net/runtime.h"
#include "platform/rpc/service.h"

namespace dorn::rpc {

// The timings a client can observe. The defaults are the daemon's; tests
// shorten them.
struct ServerOptions {
  // From acceptance until the client preface and its first SETTINGS frame.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(120);
  // Silence after which the server pings, and how long it then waits for
  // anything at all before closing the connection.
  std::chrono::milliseconds keepalive_time = std::chrono::hours(2);
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(20);
  // Shortest interval between client pings that counts no strike, while
  // calls are open and while none are.
  std::chrono::milliseconds min_ping_interval_with_calls = std::chrono::minutes(5);
  std::chrono::milliseconds min_ping_interval_idle = std::chrono::hours(2);
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `impl` (an object of desc.handler_type) under the table.
  // Must happen before serving starts; a second registration of the same
  // service name throws std::logic_error.
  void register_service(const ServiceDesc& desc, void* impl);

  // The accept loop: every connection goes to a coroutine of its own at
  // once. Temporary accept failures are retried after 5 ms, doubled up to
  // 1 s; any other failure ends the loop and is returned.
  boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor);

  // Serves one accepted connection until it ends. The socket's executor
  // must be a strand (or a single-threaded context); `where` is the
  // connection's share of its context's load, held as long as it lives.
  boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, net::Placement where = {});

  struct Registered {
    const ServiceDesc* desc;
    void* impl;
  };
  const Registered* find_service(std::string_view name) const;
  const ServerOptions& options() const { return options_; }

 private:
  ServerOptions options_;
  std::vector<Registered> services_;
};

}  // namespace dorn::rpc
