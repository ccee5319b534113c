#include "platform/rpc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>

#include "platform/net/runtime.h"
#include "platform/net/tcp_options.h"
#include "platform/rpc/call.h"
#include "platform/rpc/rpc_connection.h"

namespace dorn::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Server::Server(ServerOptions options) : options_(options) { capture_parse_failures(); }

Server::~Server() = default;

void Server::register_service(const ServiceDesc& desc, void* impl) {
  if (find_service(desc.service_name) != nullptr)
    throw std::logic_error("grpc: Server.RegisterService found duplicate service registration for \"" +
                           std::string(desc.service_name) + "\"");
  // Stores pointers, so desc and impl must outlive the server. Connections search services_
  // without a lock, hence no registering once serve() runs.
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
    // Chosen before the accept, so that the new socket is created on the executor its connection
    // will run on.
    net::Placement where = net::place_connection(acceptor.get_executor());
    auto [ec, accepted] = co_await acceptor.async_accept(where.executor(), use_tuple);
    if (ec) {
      // Any other failure, such as a closed acceptor, ends the loop and is returned to the caller.
      if (!net::is_temporary_accept_error(ec)) co_return ec;
      pause.expires_after(backoff.next());
      co_await pause.async_wait(use_tuple);
      continue;
    }
    backoff.reset();
    where.hold();
    tcp::socket socket(std::move(accepted));
    net::set_no_delay_and_keepalive(socket, std::chrono::seconds(15));
    // Fetched beforehand because the arguments of the call below have no fixed order, and where
    // could be moved from before it is asked.
    auto ex = where.executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), std::move(where)), asio::detached);
  }
}

awaitable<void> Server::serve_connection(tcp::socket socket, net::Placement) {
  net::ServedConnection served;  // ends after the connection's own state
  auto connection = std::make_unique<RpcConnection>(*this, std::move(socket));
  co_await connection->run();
}

}  // namespace dorn::rpc
