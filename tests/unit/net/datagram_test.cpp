#include "platform/net/datagram.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace dorn::net {
namespace {
namespace asio = boost::asio;
using Kind = DatagramError::Kind;

TEST(Datagram, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.5:6960", "10.0.0.5", 6960},
      {"host.example:9", "host.example", 9},
      {":7", "", 7},
      {"[fd00::2]:7", "fd00::2", 7},
      {"[fe80::1%eth0]:9", "fe80::1%eth0", 9},
      {"10.0.0.5:0", "10.0.0.5", 0},
      {"10.0.0.5:65535", "10.0.0.5", 65535},
      {"10.0.0.5:65536", nullptr, 0},
      {"10.0.0.5:70000", nullptr, 0},
      {"10.0.0.5:-1", nullptr, 0},
      {"10.0.0.5:", nullptr, 0},
      {"10.0.0.5", nullptr, 0},
      {"10.0.0.5:80:6960", nullptr, 0},
      {"fd00::2:7", nullptr, 0},
      {"[fd00::2]", nullptr, 0},
      {"[fd00::2]:6960:6960", nullptr, 0},
      {"[fd00::2:7", nullptr, 0},
      {"a]:7", nullptr, 0},
  };
  for (const Case& c : cases) {
    HostPort hp;
    DatagramError e = split_host_port(c.text, hp);
    if (c.host == nullptr) {
      EXPECT_EQ(e.kind, Kind::bad_address) << c.text;
      EXPECT_EQ(e.text.rfind(std::string("address ") + c.text + ": ", 0), 0u) << e.text;
    } else {
      EXPECT_FALSE(e) << c.text << ": " << e.text;
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(Datagram, SendsOnePayloadToLoopback) {
  asio::io_context io;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(peer.local_endpoint().port());
  const std::string payload = "probe payload";

  for (std::string address : {"127.0.0.1:" + port, "localhost:" + port, ":" + port}) {
    DatagramError e = run(io, send_datagram(address, asio::buffer(payload)));
    ASSERT_FALSE(e) << address << ": " << e.text;
    std::array<char, 64> buf;
    asio::ip::udp::endpoint from;
    std::size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf.data(), n), payload) << address;
    EXPECT_TRUE(from.address().is_loopback());
    EXPECT_EQ(peer.available(), 0u) << "one datagram only";
  }
}

TEST(Datagram, ConnectFailuresByKind) {
  asio::io_context io;
  struct Case {
    const char* address;
    Family family;
    Kind kind;
  };
  const Case cases[] = {
      {"127.0.0.1:80:6960", Family::v4, Kind::bad_address},
      {"127.0.0.1:70000", Family::any, Kind::bad_address},
      {"[::1]:6960", Family::v4, Kind::unresolved},
  };
  for (const Case& c : cases) {
    asio::ip::udp::socket s(io);
    DatagramError e = run(io, connect_datagram(s, c.address, c.family));
    EXPECT_EQ(e.kind, c.kind) << c.address << ": " << e.text;
    EXPECT_FALSE(e.text.empty());
    EXPECT_FALSE(s.is_open()) << c.address;
  }
}

TEST(Datagram, Ipv4SocketsMayBroadcast) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  ASSERT_FALSE(run(io, connect_datagram(s, "127.0.0.1:9", Family::v4)));
  asio::socket_base::broadcast option;
  s.get_option(option);
  EXPECT_TRUE(option.value());
}

}  // namespace
}  // namespace dorn::net
