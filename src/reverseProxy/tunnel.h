// The tunnel of a protocol switch: bytes copied both ways between the
// client's connection and the back-end's until either side ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/net/any_stream.h"
#include "platform/net/one_shot_event.h"
#include "platform/net/stream.h"
#include "platform/net/tcp_options.h"

namespace dorn::reverseProxy {

using boost::asio::awaitable;
using boost::system::error_code;

// The back-end connection of an answer that switched protocols, which
// leaves its pool for good. The client's connection meets it only here, so
// this is where the tunnel learns both stream types.
class UpgradedConnection {
 public:
  virtual void close() = 0;
  // The tunnel between client (taken over; client_buffered: what it had
  // already sent) and this connection, until either ends; both are closed
  // then.
  virtual awaitable<void> tunnel(net::AnyStream& client, std::string_view client_buffered) = 0;

 protected:
  ~UpgradedConnection() = default;
};

// Moves the bytes of two plain TCP connections in the kernel, each direction
// on a thread of its own; closes both at the end. False, with nothing done,
// where that cannot be had (no pipes or descriptors, not Linux): the caller
// copies instead.
awaitable<bool> splice_tunnel(boost::asio::ip::tcp::socket& client, std::string_view client_buffered,
                              boost::asio::ip::tcp::socket& backend);

namespace detail {

// The copy buffer of a direction through TLS.
inline constexpr std::size_t tunnel_copy_size = 256 * 1024;

// The result slot of a tunnel: it takes the first copy result and drops
// the second. Lives on the request's executor.
struct TunnelResults {
  explicit TunnelResults(const boost::asio::any_io_executor& ex) : first(ex), both(ex) {}
  void put(error_code ec) {
    if (!first.is_set()) {
      result = ec;
      first.set();
    }
    if (--running == 0) both.set();
  }
  net::OneShotEvent first;
  net::OneShotEvent both;
  int running = 2;
  error_code result;
};

template <class From, class To>
awaitable<error_code> copy_stream(From& from, std::string_view first, To& to) {
  error_code ec;
  if (!first.empty()) {
    co_await to.write(boost::asio::buffer(first.data(), first.size()), ec);
    if (ec) co_return ec;
  }
  std::unique_ptr<char[]> buf(new char[tunnel_copy_size]);
  while (true) {
    std::size_t n = co_await from.read_some(boost::asio::buffer(buf.get(), tunnel_copy_size), ec);
    if (n > 0) {
      error_code wec;
      co_await to.write(boost::asio::buffer(buf.get(), n), wec);
      if (wec) co_return wec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace detail

// Copies bytes both ways until either side ends or fails, then closes both
// connections, the client's first. client_buffered goes to the back-end
// first. Two plain connections move their bytes in the kernel.
template <net::ByteStream Client, net::ByteStream Backend>
awaitable<void> run_tunnel(Client& client, std::string_view client_buffered, Backend& backend) {
  namespace asio = boost::asio;
  if constexpr (requires { backend.socket(); }) net::set_receive_buffer(backend.socket(), net::tunnel_receive_buffer);
  if constexpr (Client::kernel_moves && Backend::kernel_moves) {
    if (co_await splice_tunnel(client.socket(), client_buffered, backend.socket())) co_return;
  }
  // TLS on either side: both directions run on the connection's executor,
  // as a TLS stream's reads and writes share one session.
  auto ex = co_await asio::this_coro::executor;
  detail::TunnelResults results(ex);
  auto on_done = [&results](std::exception_ptr, error_code ec) { results.put(ec); };
  asio::co_spawn(ex, detail::copy_stream(client, client_buffered, backend), on_done);
  asio::co_spawn(ex, detail::copy_stream(backend, {}, client), on_done);
  co_await results.first.wait();
  // Neither direction is drained: closing both ends the other copy at once.
  client.close();
  backend.close();
  co_await results.both.wait();
}

// The upgraded connection over a stream of type S.
template <net::ByteStream S>
class UpgradedStream final : public UpgradedConnection {
 public:
  explicit UpgradedStream(S& s) : s_(s) {}
  void close() override { s_.close(); }
  awaitable<void> tunnel(net::AnyStream& client, std::string_view client_buffered) override {
    co_await client.visit([&](auto& c) { return run_tunnel(c, client_buffered, s_); });
  }

 private:
  S& s_;
};

}  // namespace dorn::reverseProxy
