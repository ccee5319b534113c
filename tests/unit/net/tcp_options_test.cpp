// Outgoing TCP connections as the back-end clients open them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/net/tcp_options.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

long system_receive_buffer_ceiling() {
  long v = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> v;
  return v;
}

// How many bytes the peer can hand its kernel before this side reads one:
// what the window of a new connection lets a back-end send at once.
std::size_t unread_bytes_the_peer_can_send(tcp::socket& peer) {
  // The peer's own send buffer kept at its floor, so that what it takes
  // is what this side's window lets through.
  int small = 4096;
  setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  peer.non_blocking(true);
  std::vector<char> chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < 8u << 20) {
    ssize_t n = ::send(peer.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Full for now: the window may still open as the segments land.
    pollfd p{peer.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 200) <= 0) break;
  }
  return sent;
}

TEST(OutgoingConnection, ANewConnectionOpensItsWindowToALongAnswerAtOnce) {
  // Under a lower ceiling the buffer is capped near the system's default,
  // and a connection left to that default takes about as much unread.
  if (system_receive_buffer_ceiling() < net::outgoing_receive_buffer)
    GTEST_SKIP() << "net.core.rmem_max is below " << net::outgoing_receive_buffer << " bytes";
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket out(io);
  boost::system::error_code ec;
  bool done = net::start_connect(out, acceptor.local_endpoint(), std::chrono::seconds(30), ec);
  tcp::socket peer = acceptor.accept();
  while (!done) {
    pollfd p{out.native_handle(), POLLOUT, 0};
    ::poll(&p, 1, 1000);
    done = net::finish_connect(out, acceptor.local_endpoint(), ec);
  }
  ASSERT_FALSE(ec) << ec.message();

  // A connection left to its default (128 KiB, half of it window) takes
  // far less than three quarters of the buffer asked for.
  std::size_t taken = unread_bytes_the_peer_can_send(peer);
  EXPECT_GE(taken, static_cast<std::size_t>(net::outgoing_receive_buffer) * 3 / 4);
}

}  // namespace
}  // namespace dorn::test
