#include "platform/net/tcp_options.h"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

namespace dorn::net {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

boost::asio::ip::tcp::acceptor listen_all(boost::asio::any_io_executor ex, std::uint16_t port,
                                          boost::system::error_code& ec) {
  using boost::asio::ip::tcp;
  tcp::acceptor a(ex);
  auto try_bind = [&](tcp proto) {
    ec.clear();
    a.open(proto, ec);
    if (ec) return;
    if (proto == tcp::v6()) a.set_option(boost::asio::ip::v6_only(false), ec);
#ifdef _WIN32
    // There SO_REUSEADDR would let a second socket share a bound port; the
    // exclusive claim makes a taken port fail to bind, as it does elsewhere.
    a.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    a.bind(tcp::endpoint(proto, port), ec);
    if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
    }
  };
  try_bind(tcp::v6());
  if (ec == boost::asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)
    try_bind(tcp::v4());
  return a;
}

}  // namespace dorn::net
