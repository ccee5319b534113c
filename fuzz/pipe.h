// Runs one server-side connection coroutine against bytes held in memory:
// the bytes go in at one end of a socket pair, whatever the server sends
// back is read and dropped, and the run is bounded in time.
#pragma once

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace dorn::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

// The client connection preface, put in front of every input so that the
// fuzzer spends its time on frames.
inline constexpr std::string_view client_magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Serve>
void run_against(std::span<const std::uint8_t> input, Serve serve) {
  asio::io_context io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
  tcp::socket server(io), client(io);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);

  // The input fits the socket buffer (inputs are at most 64 KiB): write it
  // all before the server runs.
  boost::system::error_code ec;
  asio::write(client, asio::buffer(client_magic), ec);
  if (!ec) asio::write(client, asio::buffer(input.data(), input.size()), ec);

  asio::co_spawn(io, serve(std::move(server)), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code rec;
        char sink[16384];
        for (;;) {
          co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, rec));
          if (rec) break;
        }
      },
      asio::detached);
  // Let the server act on everything (streams answered, calls made) before
  // it sees the end of the stream, which ends the connection at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int idle = 0, rounds = 0; idle < 3 && rounds < 100000 && std::chrono::steady_clock::now() < until; ++rounds)
    idle = io.poll() ? 0 : idle + 1;
  client.shutdown(tcp::socket::shutdown_send, ec);
  io.run_for(std::chrono::seconds(3));
}

}  // namespace dorn::fuzz
