// A connected byte stream, plain TCP or TLS, behind one interface so that
// connection handling, take-over and tunnels need not know which.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <span>

namespace dorn::net {

using boost::asio::awaitable;
using boost::system::error_code;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; 0 with ec set (eof included) at the end.
  virtual awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) = 0;

  // Writes all of the buffers, gathered into as few system calls as the
  // transport allows.
  virtual awaitable<std::size_t> write(std::span<const boost::asio::const_buffer> bufs, error_code& ec) = 0;

  // One buffer. By default a coroutine itself, so that buf lives in its
  // frame while the gathered write runs.
  virtual awaitable<std::size_t> write(boost::asio::const_buffer buf, error_code& ec) {
    co_return co_await write(std::span<const boost::asio::const_buffer>(&buf, 1), ec);
  }

  // Ends the sending side (TCP FIN; on TLS after close_notify).
  virtual awaitable<void> shutdown_send() = 0;

  // Completes when a read would not wait (data or the end of the stream),
  // so that an idle connection need not hold a read buffer. The default
  // completes at once: a transport that buffers inside (TLS) may hold data
  // that the socket does not show.
  virtual awaitable<void> wait_readable(error_code& ec) {
    ec = {};
    co_return;
  }

  // Gives back buffers the transport keeps between reads and writes (the
  // TLS record buffers), for a connection that goes idle. Bytes not yet
  // read or written are kept.
  virtual void release_buffers() {}

  // Closes at once; pending operations end with an error.
  virtual void close() = 0;

  virtual boost::asio::ip::tcp::socket& socket() = 0;
};

// The plain TCP stream.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}

  awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) override;
  awaitable<std::size_t> write(std::span<const boost::asio::const_buffer> bufs, error_code& ec) override;
  awaitable<std::size_t> write(boost::asio::const_buffer buf, error_code& ec) override;
  awaitable<void> shutdown_send() override;
  awaitable<void> wait_readable(error_code& ec) override;
  void close() override;
  boost::asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// host:port with an IPv6 host in square brackets.
std::string address_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace dorn::net
