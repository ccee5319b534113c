// TcpStream's writes between two loopback sockets: what the socket takes at
// once and what waits for room must reach the peer whole and in order, over
// gathered pieces that a short write splits anywhere, and a peer that has
// reset the connection makes the write fail rather than wait.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/net/stream.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Pair {
  asio::io_context io;
  tcp::socket writer{io}, reader{io};
  Pair() {
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    writer.connect(a.local_endpoint());
    a.accept(reader);
    // Small buffers, so that a long write goes out in many short ones.
    writer.set_option(asio::socket_base::send_buffer_size(16384));
    reader.set_option(asio::socket_base::receive_buffer_size(16384));
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(TcpStream, GatheredWritesArriveWholeWhateverTheSocketTakesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"one short piece", {100}},
      {"short pieces around a long one", {1, 400000, 7}},
      {"many pieces, an empty one among them", {5000, 0, 70000, 1, 100000, 12, 9, 200000}},
      {"more pieces than are tried at once", std::vector<std::size_t>(net::TcpStream::max_gathered + 3, 20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::string> parts;
    std::string want;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      parts.push_back(pattern(c.pieces[i] + i).substr(i));
      want += parts.back();
    }
    std::string got;
    std::thread peer([&] {
      char buf[65536];
      while (got.size() < want.size()) {
        ssize_t n = ::recv(p.reader.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    net::TcpStream s(std::move(p.writer));
    error_code ec;
    std::size_t written = 0;
    auto done = asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          std::vector<asio::const_buffer> bufs;
          for (const auto& part : parts) bufs.push_back(asio::buffer(part));
          written = co_await s.write(std::span<const asio::const_buffer>(bufs), ec);
        },
        asio::use_future);
    p.io.run();
    done.get();
    peer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(written, want.size());
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  }
}

TEST(TcpStream, WriteToAResetPeerFails) {
  Pair p;
  p.reader.set_option(asio::socket_base::linger(true, 0));
  p.reader.close();
  net::TcpStream s(std::move(p.writer));
  error_code ec;
  std::string big = pattern(1 << 20);
  auto done = asio::co_spawn(
      p.io, [&]() -> asio::awaitable<void> { co_await s.write(asio::buffer(big), ec); }, asio::use_future);
  p.io.run();
  done.get();
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
}

}  // namespace
}  // namespace dorn::test
