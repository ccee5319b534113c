// A connected loopback pair for the take-over tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "component/reverseProxy/forward_fixture.h"
#include "platform/net/any_stream.h"

namespace dorn::test {

// A connected loopback pair: the daemon's end as a stream for take-over,
// the client's end as a blocking socket.
struct ClientPair {
  explicit ClientPair(asio::any_io_executor ex) {
    std::uint16_t port = 0;
    int l = bind_loopback(port);
    ::listen(l, 1);
    int c = connect_loopback(port);
    int s = ::accept(l, nullptr, nullptr);
    ::close(l);
    client = std::make_unique<BackendConn>(c);
    asio::ip::tcp::socket sock(ex);
    sock.assign(asio::ip::tcp::v4(), s);
    server = net::AnyStream(std::make_unique<net::TcpStream>(std::move(sock)));
  }
  std::unique_ptr<BackendConn> client;
  net::AnyStream server;
};

}  // namespace dorn::test
