#include "platform/net/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace dorn::net {

void set_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  int fd = s.native_handle();
  int on = 1;
  int secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void set_receive_buffer(boost::asio::ip::tcp::socket& s, int bytes) {
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void set_no_delay_and_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  int on = 1;
  setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_keepalive(s, period);
}

namespace {

// A second connect on a socket whose connect is under way answers for it:
// 0 once connected, EALREADY while under way, or the reason it failed.
bool connect_done(int fd, const boost::asio::ip::tcp::endpoint& ep, boost::system::error_code& ec) {
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 || errno == EISCONN) {
    ec.clear();
    return true;
  }
  if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) return false;
  ec.assign(errno, boost::system::system_category());
  return true;
}

}  // namespace

bool start_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& ep,
                   std::chrono::seconds period, boost::system::error_code& ec) {
  // Opened by Asio rather than assigned: a socket it did not open may be a
  // duplicate, and its close then costs a reactor deregistration.
  s.open(ep.protocol(), ec);
  if (ec) return true;
  // Marked non-blocking once here, so that no async operation switches it.
  s.non_blocking(true, ec);
  if (ec) return true;
  set_no_delay_and_keepalive(s, period);
  // Before the handshake, so that the window can open that far from the
  // first segments on.
  set_receive_buffer(s, outgoing_receive_buffer);
  int fd = s.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    ec.clear();
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    ec.assign(errno, boost::system::system_category());
    return true;
  }
  return connect_done(fd, ep, ec);
}

bool finish_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& ep,
                    boost::system::error_code& ec) {
  return connect_done(s.native_handle(), ep, ec);
}

bool is_temporary_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace dorn::net
