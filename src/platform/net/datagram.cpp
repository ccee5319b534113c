/*
 * Turns an address text into UDP endpoints, a connected socket or one sent datagram, each step
 * built on the one before. Sending connects, connecting resolves, and resolving splits the text
 * first, so a malformed address fails before any lookup or socket call. Only a host that is
 * neither empty nor a literal goes to the blocking pool. Expected failures come back as
 * DatagramError values, and the first one ends the chain and is handed up unchanged.
 */
#include "platform/net/datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/blocking_pool.h"

namespace dorn::net {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

DatagramError error(DatagramError::Kind kind, std::string text) { return {kind, std::move(text)}; }

DatagramError bad_address(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address);
  text += ": ";
  text.append(why);
  return error(DatagramError::Kind::bad_address, std::move(text));
}

// The limit of five characters keeps the sum at 99999 or less, so it cannot overflow before the
// range check. Leading zeros count towards it: "00080" gives 80, "000080" is refused. `out` is
// written only on success.
bool parse_port(std::string_view text, std::uint16_t& out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// An IPv4 address in IPv6-mapped form is not is_v4(), so Family::v4 turns it down.
bool wanted(const asio::ip::address& a, Family family) { return family == Family::any || a.is_v4(); }

}  // namespace

// `out.host` is a view into `address` and lives no longer than that text. On an error `out` keeps
// its old contents.
DatagramError split_host_port(std::string_view address, HostPort& out) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad_address(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad_address(address, "missing ']' in address");
    if (close + 1 == address.size()) return bad_address(address, "missing port in address");
    if (address[close + 1] != ':') return bad_address(address, "missing port in address");
    // The bracket must close right before the last colon. In "[::1]:53" both positions are 5 and
    // the host is "::1"; in "[::1]:5:3" the last colon is at 7, so the text is refused.
    if (close + 1 != colon) return bad_address(address, "too many colons in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return bad_address(address, "unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    // The split is at the last colon, so an unbracketed "::1:53" leaves "::1" here and is refused
    // as ambiguous.
    if (host.find(':') != std::string_view::npos) return bad_address(address, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return bad_address(address, "unexpected bracket in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return bad_address(address, "unexpected bracket in address");
  if (!parse_port(port, out.port)) return bad_address(address, "invalid port");
  out.host = host;
  return {};
}

// Success means at least one endpoint in `out`; connect_datagram relies on that for its error
// text.
asio::awaitable<DatagramError> resolve_datagram(std::string_view address, Family family,
                                                std::vector<udp::endpoint>& out) {
  out.clear();
  HostPort hp;
  if (DatagramError e = split_host_port(address, hp)) co_return e;

  if (hp.host.empty()) {
    out.emplace_back(asio::ip::address_v4::loopback(), hp.port);
    co_return DatagramError{};
  }
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    if (!wanted(literal, family)) {
      co_return error(DatagramError::Kind::unresolved,
                      "lookup " + std::string(hp.host) + ": no suitable address found");
    }
    out.emplace_back(literal, hp.port);
    co_return DatagramError{};
  }

  // Carries error and endpoints back from the pool thread together. It must stay default
  // constructible, which run_blocking asserts.
  struct Lookup {
    boost::system::error_code ec;
    std::vector<udp::endpoint> endpoints;
  };
  // Named, not a temporary inside the co_await: g++ 12 copies such
  // temporaries bytewise into the frame, breaking a captured string.
  auto look_up = [host = std::string(hp.host), port = hp.port, family] {
    Lookup l;
    asio::io_context unused;  // a synchronous resolve needs an executor, never runs it
    udp::resolver resolver(unused);
    auto service = std::to_string(port);
    auto flags = udp::resolver::numeric_service;
    auto results = family == Family::v4 ? resolver.resolve(udp::v4(), host, service, flags, l.ec)
                                        : resolver.resolve(host, service, flags, l.ec);
    if (!l.ec) {
      for (const auto& entry : results) l.endpoints.push_back(entry.endpoint());
    }
    return l;
  };
  auto lookup = co_await run_blocking(std::move(look_up));
  if (lookup.ec) {
    co_return error(DatagramError::Kind::unresolved, "lookup " + std::string(hp.host) + ": " + lookup.ec.message());
  }
  // Keeps the resolver's order, which is the order connect_datagram tries.
  for (const auto& ep : lookup.endpoints) {
    if (wanted(ep.address(), family)) out.push_back(ep);
  }
  if (out.empty()) {
    co_return error(DatagramError::Kind::unresolved, "lookup " + std::string(hp.host) + ": no suitable address found");
  }
  co_return DatagramError{};
}

asio::awaitable<DatagramError> connect_datagram(udp::socket& socket, std::string_view address, Family family) {
  std::vector<udp::endpoint> endpoints;
  if (DatagramError e = co_await resolve_datagram(address, family, endpoints)) co_return e;

  boost::system::error_code ec;
  for (const auto& ep : endpoints) {
    // Opening a socket that is already open fails, so the previous candidate's is closed first.
    // The open then overwrites this call's `ec`.
    socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (ec) continue;
    // Set before connecting: the kernel refuses a connect to a broadcast
    // address on a socket without it.
    if (ep.address().is_v4()) {
      socket.set_option(asio::socket_base::broadcast(true), ec);
      if (ec) continue;
    }
    // Connecting a UDP socket sends nothing: it fixes the peer and lets the system pick a local
    // address, so success does not show that anyone is listening.
    socket.connect(ep, ec);
    if (!ec) co_return DatagramError{};
  }
  std::string text = family == Family::v4 ? "dial udp4 " : "dial udp ";
  text.append(address);
  text += ": connect: ";
  // `ec` holds the last candidate's failure and must be read before the close below overwrites it.
  text += ec.message();
  socket.close(ec);
  co_return error(DatagramError::Kind::unreachable, std::move(text));
}

// `payload` does not own its bytes; the caller keeps them alive until this completes.
asio::awaitable<DatagramError> send_datagram(std::string_view address, asio::const_buffer payload) {
  udp::socket socket(co_await asio::this_coro::executor);
  if (DatagramError e = co_await connect_datagram(socket, address, Family::any)) co_return e;
  // as_tuple delivers a send error as a value; plain use_awaitable would throw it.
  auto [ec, n] = co_await socket.async_send(payload, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::string text = "write udp ";
    text.append(address);
    text += ": ";
    text += ec.message();
    co_return error(DatagramError::Kind::write, std::move(text));
  }
  co_return DatagramError{};
}

}  // namespace dorn::net
