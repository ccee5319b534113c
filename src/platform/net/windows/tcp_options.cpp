/*
 * Sets TCP options through Winsock and makes outgoing connections in two steps that share one
 * error_code. start_connect prepares the socket and tries at once; if that leaves the connect
 * pending, finish_connect later fetches its outcome from the socket. Option calls report no
 * failure to the caller.
 */
#include "platform/net/tcp_options.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

namespace dorn::net {

void set_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  // One call sets the switch, the idle time and the probe interval (in ms).
  tcp_keepalive values{};
  values.onoff = 1;
  // Seconds become milliseconds: a period of 15 gives 15000 for both times.
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

void set_no_delay_and_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  BOOL on = TRUE;
  setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  set_keepalive(s, period);
}

void set_receive_buffer(boost::asio::ip::tcp::socket& s, int bytes) {
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool start_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& ep,
                   std::chrono::seconds period, boost::system::error_code& ec) {
  s.open(ep.protocol(), ec);
  if (ec) return true;
  set_no_delay_and_keepalive(s, period);
  // Set before connect, because TCP agrees on the window scale in the handshake.
  set_receive_buffer(s, outgoing_receive_buffer);
  s.non_blocking(true, ec);
  if (!ec) s.connect(ep, ec);
  // Pending is the one case that returns false, with ec still holding that code; finish_connect
  // overwrites it.
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::in_progress) return false;
  return true;
}

bool finish_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint&,
                    boost::system::error_code& ec) {
  int err = 0;
  int len = sizeof err;
  // SO_ERROR holds the result of the pending connect, 0 for success. If the query itself fails,
  // its own error is reported instead.
  if (getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    err = WSAGetLastError();
  if (err != 0)
    ec.assign(err, boost::system::system_category());
  else
    ec.clear();
  return true;
}

bool is_temporary_accept_error(const boost::system::error_code& ec) {
  // The numbers below mean these failures in the system category alone; the same value from
  // another category would be something else.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSATRY_AGAIN:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    // What an overlapped accept reports for a peer that left before it was taken.
    case ERROR_NETNAME_DELETED:
      return true;
    default:
      return false;
  }
}

}  // namespace dorn::net
