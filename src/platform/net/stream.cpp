/*
 * Carries the plain TCP stream by passing reads, writes, waits and closing straight to its socket.
 * Every awaited operation completes with a tuple, so a failure reaches the caller through ec and
 * is not thrown.
 */
#include "platform/net/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace dorn::net {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

awaitable<std::size_t> TcpStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  auto [e, n] = co_await socket_.async_read_some(buf, use_tuple);
  ec = e;
  co_return n;
}

awaitable<std::size_t> TcpStream::write(std::span<const asio::const_buffer> bufs, error_code& ec) {
  // async_write goes on until all buffers are out or an error comes, so on failure n is the part
  // already sent.
  auto [e, n] = co_await asio::async_write(socket_, bufs, use_tuple);
  ec = e;
  co_return n;
}

awaitable<std::size_t> TcpStream::write(asio::const_buffer buf, error_code& ec) {
  auto [e, n] = co_await asio::async_write(socket_, buf, use_tuple);
  ec = e;
  co_return n;
}

awaitable<void> TcpStream::shutdown_send() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

awaitable<void> TcpStream::wait_readable(error_code& ec) {
  auto [e] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
  ec = e;
}

void TcpStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // An IPv4 peer of a dual-stack socket shows up with a v4-mapped IPv6 address. Turned back into
    // IPv4 it prints without brackets, the same text as from an IPv4-only listener.
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace dorn::net
