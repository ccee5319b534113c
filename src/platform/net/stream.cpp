/*
 * Sends on a plain TCP socket and formats endpoints as text. A write of few pieces tries the
 * socket directly and leaves only the unsent remainder to the reactor; the caller's bytes must
 * outlive that wait.
 */
#include "platform/net/stream.h"

#include <array>

#include <fmt/format.h>

namespace dorn::net {

namespace asio = boost::asio;

// Being a coroutine, it shuts nothing down until awaited; errors are dropped.
awaitable<void> TcpStream::shutdown_send() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

awaitable<std::size_t> TcpStream::write(std::span<const asio::const_buffer> bufs, error_code& ec) {
  ec.clear();
  if (bufs.size() > max_gathered)
    co_return co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  // The socket is non-blocking for the operations of both kinds from the
  // first write on.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  std::size_t done = 0;
  if (!ec) done = socket_.write_some(bufs, ec);
  if (!ec && done == total) co_return total;
  // Would-block is no failure: done is 0 and everything goes to the wait below.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return done;
  ec.clear();
  std::array<asio::const_buffer, max_gathered> rest;
  std::size_t count = 0, skip = done;
  // With pieces of 100 and 50 bytes and done 120, the first is dropped, skip becomes 20, and rest
  // holds the second's last 30.
  for (const auto& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest[count++] = b + skip;
    skip = 0;
  }
  std::size_t n = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(rest.data(), count),
                                             asio::redirect_error(asio::use_awaitable, ec));
  co_return done + n;
}

void TcpStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // IPv4 peers of a dual-stack socket arrive mapped; they print as plain IPv4, without brackets.
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace dorn::net
