// UDP destinations given as address texts: splitting "host:port",
// resolution through the system's resolver, connected datagram sockets
// and the one-datagram send. Address texts are views: the caller keeps
// them alive until the awaited operation completes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorn::net {

// Why a datagram destination failed; the text says it for a log line or a
// status message.
struct DatagramError {
  enum class Kind {
    none,
    bad_address,  // the text is not host ":" port, or the port is not 0..65535
    unresolved,   // the host has no address of the wanted family
    unreachable,  // no resolved address accepted a connected socket
    write,        // the datagram could not be written
  };
  Kind kind = Kind::none;
  std::string text;

  explicit operator bool() const { return kind != Kind::none; }
};

enum class Family { any, v4 };

struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;
};

// Splits "host:port" or "[host]:port" (an IPv6 literal, zone allowed). The
// port is decimal, 0 to 65535, without sign.
DatagramError split_host_port(std::string_view address, HostPort& out);

// The destinations of `address` in the resolver's order. An empty host is
// the local host, 127.0.0.1. Literals are taken as they are; names are
// looked up on the blocking pool.
boost::asio::awaitable<DatagramError> resolve_datagram(std::string_view address, Family family,
                                                       std::vector<boost::asio::ip::udp::endpoint>& out);

// Opens `socket` connected to the first destination of `address` that
// accepts it, the local address and port left to the system. IPv4 sockets
// may send to broadcast addresses.
boost::asio::awaitable<DatagramError> connect_datagram(boost::asio::ip::udp::socket& socket,
                                                       std::string_view address, Family family);

// Sends `payload` once, as one datagram, to `address` (either family) on a
// socket of its own that is closed before this returns.
boost::asio::awaitable<DatagramError> send_datagram(std::string_view address, boost::asio::const_buffer payload);

}  // namespace dorn::net
