// Options set on accepted and outgoing TCP connections, and the
// temporary-failure test of accept loops.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace dorn::net {

// No-delay on; keep-alive probes on with idle time and interval `period`.
void set_no_delay_and_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);
void set_keepalive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period);

// The receive buffer of an outgoing connection. A new socket's buffer
// starts small (128 KiB by Linux's default) and grows one round
// trip at a time, so a long answer on a new connection would come in many
// small windows with a wake-up each; and since the pool keeps few idle
// connections, most long answers under load do come on new ones. A fixed
// buffer stops that growth, and this one is large enough not to need it.
// It costs memory only while received bytes wait in it.
inline constexpr int outgoing_receive_buffer = 1 << 20;
// A tunnel carries bulk both ways for as long as it lasts, where the
// system would have grown the buffer well past the one above: its back-end
// connection gets this one once the protocol has switched.
inline constexpr int tunnel_receive_buffer = 4 << 20;

// Sets s's receive buffer to `bytes`, as far as the system's ceiling for it
// (net.core.rmem_max on Linux) allows; the system stops growing it then.
void set_receive_buffer(boost::asio::ip::tcp::socket& s, int bytes);

// Opens s as a TCP socket in non-blocking mode with no-delay, keep-alive
// (period) and the receive buffer above set, and connects it to ep
// without the reactor: a local peer has mostly taken the connection by the
// time connect returns. True when the connection is done, or has failed
// (ec set); false while it is still under way: wait until s is writable,
// then call finish_connect.
bool start_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& ep,
                   std::chrono::seconds period, boost::system::error_code& ec);
// The same answer for a connection under way that has become writable.
bool finish_connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& ep,
                    boost::system::error_code& ec);

// True for accept failures the system marks as temporary (out of file
// descriptors or buffers, a connection aborted before it was taken, ...):
// the loop waits and tries again.
bool is_temporary_accept_error(const boost::system::error_code& ec);

// The wait before the next try after a run of temporary accept failures:
// 5 ms, doubled each time, at most 1 s.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return delay_;
  }
  void reset() { delay_ = {}; }

 private:
  std::chrono::milliseconds delay_{};
};

// "5ms", "640ms", "1s": a wait as the accept-error line prints it.
std::string duration_text(std::chrono::milliseconds d);

// Binds a listening socket on every local address (dual-stack IPv6 socket
// accepting IPv4 peers too, or IPv4 only where the host has no IPv6).
boost::asio::ip::tcp::acceptor listen_all(boost::asio::any_io_executor ex, std::uint16_t port,
                                          boost::system::error_code& ec);

}  // namespace dorn::net
