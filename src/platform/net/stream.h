// The connected byte streams of the daemon's connections, plain TCP here
// and TLS in tls_stream.h, and what connection code asks of a stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <concepts>
#include <memory>
#include <span>

namespace dorn::net {

using boost::asio::awaitable;
using boost::system::error_code;

// What connection code needs of its stream, plain or TLS: the code is
// written once as a template over the stream type (a test's stream with
// faults of its own included) and reads this list, never the type's name.
//   read_some(buf, ec)   at least one byte; 0 with ec set at the end (eof)
//   write(bufs, ec)      all of the buffers, gathered into as few system
//                        calls as the transport allows; write(buf, ec) one
//   shutdown_send()      the sending side ends; reading goes on
//   wait_readable(ec)    a read would not wait (data, or the end), so that
//                        an idle connection need hold no read buffer
//   release_buffers()    buffers kept between operations go (the TLS
//                        records), for an idle connection; bytes not yet
//                        read or written stay
//   close()              at once; pending operations end with an error
// and two properties of its transport, which the fast paths ask for:
//   readiness_shows_input  the socket's readiness tells what a read would
//                          find (nothing is buffered inside the stream), so
//                          an idle connection can be watched with a wait on
//                          its socket (socket()), without a task or buffer;
//   kernel_moves           the stream's bytes are its socket's bytes, so a
//                          body can move from socket to socket in the
//                          kernel (see splice.h).
template <class S>
concept ByteStream = requires(S& s, boost::asio::mutable_buffer in, boost::asio::const_buffer out,
                              std::span<const boost::asio::const_buffer> outs, error_code& ec) {
  { s.read_some(in, ec) } -> std::same_as<awaitable<std::size_t>>;
  { s.write(outs, ec) } -> std::same_as<awaitable<std::size_t>>;
  { s.write(out, ec) } -> std::same_as<awaitable<std::size_t>>;
  { s.shutdown_send() } -> std::same_as<awaitable<void>>;
  { s.wait_readable(ec) } -> std::same_as<awaitable<void>>;
  s.release_buffers();
  s.close();
  requires std::same_as<decltype(S::readiness_shows_input), const bool>;
  requires std::same_as<decltype(S::kernel_moves), const bool>;
};

// The plain TCP stream. A read is the socket's own operation, not a
// coroutine of its own. A write first gives the socket what it takes
// without waiting and goes on at once when that was all; only the rest
// waits in the reactor. (An asynchronous operation that completes at once
// still hands its completion to the back of the context's queue, so the
// writer would go on only after everything else that turn holds.)
class TcpStream {
 public:
  static constexpr bool readiness_shows_input = true;
  static constexpr bool kernel_moves = true;

  explicit TcpStream(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  // Gathered writes of at most this many pieces are tried at once.
  static constexpr std::size_t max_gathered = 8;

  awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) {
    return socket_.async_read_some(buf, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  awaitable<std::size_t> write(std::span<const boost::asio::const_buffer> bufs, error_code& ec);
  awaitable<std::size_t> write(boost::asio::const_buffer buf, error_code& ec) {
    co_return co_await write(std::span<const boost::asio::const_buffer>(&buf, 1), ec);
  }
  // Ends the sending side (FIN); reading goes on.
  awaitable<void> shutdown_send();
  awaitable<void> wait_readable(error_code& ec) {
    return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Nothing is kept between operations.
  void release_buffers() {}
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

static_assert(ByteStream<TcpStream>);

// host:port with an IPv6 host in square brackets.
std::string address_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace dorn::net
