/*
 * Opens the listening port first, so that a failure there ends the process before anything is
 * registered, then accepts connections in a coroutine on the shared runtime.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "grpc/server.h"
#include "log/log.h"
#include "platform/net/runtime.h"
#include "platform/net/tcp_options.h"
#include "platform/rpc/server.h"

namespace dorn::grpc {

void Start() {
  auto& io = net::Runtime::context();
  boost::system::error_code ec;
  auto listener = net::listen_all(io.get_executor(), 33330, ec);
  if (ec) log::fatalf("failed to listen : listen tcp :33330: {}", ec.message());

  static rpc::Server s;
  static server impl;
  protobuf::RegisterDeviceServer(s, &impl);
  log::line("start grpc server");

  // Capturing the local listener by reference is sound because Start never returns: both ways out
  // end the process.
  boost::asio::co_spawn(
      io,
      [&listener]() -> boost::asio::awaitable<void> {
        const auto failure = co_await s.serve(listener);
        log::fatalf("failed to serve: {}", failure.message());
      },
      boost::asio::detached);
  net::Runtime::run();
  log::fatal("failed to serve: the server stopped");
}

}  // namespace dorn::grpc
