#include "network/wol.h"

#include <boost/asio/buffer.hpp>

#include "log/log.h"
#include "log/quote.h"
#include "platform/net/datagram.h"
#include "platform/wol/magic_packet.h"

namespace dorn::network {

boost::asio::awaitable<SendFailure> Send(OPTIONS options) {
  wol::MagicPacket packet;
  if (std::string refusal = wol::build_magic_packet(options.MacAddress, packet); !refusal.empty()) {
    log::printf("failed make magic packet: {}", log::escaped(refusal));  // quotes the client's text
    co_return SendFailure{SendFailure::Kind::bad_mac, std::move(refusal)};
  }
  auto payload = boost::asio::buffer(packet);
  // Reaches the local segment even when the named address is not routable.
  co_await net::send_datagram("255.255.255.255:9", payload);

  // No range test on the port: outside 0..65535 the address fails to parse
  // and these sends go nowhere.
  std::string directed = options.IpAddress + ":" + std::to_string(options.Port);
  net::DatagramError last;
  for (int i = 0; i < 3; ++i) last = co_await net::send_datagram(directed, payload);
  if (last) co_return SendFailure{SendFailure::Kind::send, std::move(last.text)};
  co_return SendFailure{};
}

}  // namespace dorn::network
