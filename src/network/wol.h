// Wake-on-LAN: the magic packet for a MAC address, sent to the limited
// broadcast address and to the address the client names.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace dorn::network {

struct OPTIONS {
  std::string IpAddress;   // IPv4 address, host name, or [IPv6 address]
  std::string MacAddress;  // the machine to wake
  std::int32_t Port = 0;   // UDP port of the directed sends
};

struct SendFailure {
  enum class Kind {
    none,
    bad_mac,  // nothing was sent
    send,     // the last directed send failed
  };
  Kind kind = Kind::none;
  std::string text;

  explicit operator bool() const { return kind != Kind::none; }
};

// Builds the packet, then sends it once to 255.255.255.255:9 and three
// times to IpAddress:Port, each on a socket of its own. A refused MAC text
// is logged as "failed make magic packet: ..." and nothing is sent. Returns
// the refusal or the outcome of the last send.
boost::asio::awaitable<SendFailure> Send(OPTIONS options);

}  // namespace dorn::network
