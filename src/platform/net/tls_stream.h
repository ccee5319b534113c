// A TLS connection over a TCP socket (a net::ByteStream).
//
// OpenSSL reads and writes the socket directly (non-blocking) through a
// small BIO of our own; the coroutine waits for readiness whenever OpenSSL
// asks for it. So the stream keeps no record buffers of its own, and bytes a
// listener took off the socket before the handshake can be handed back to
// OpenSSL. OpenSSL's own record buffers stay while the connection is busy
// (allocating them per record costs more than the crypto of a small answer)
// and are given back in wait_readable(), so an idle connection holds only
// the socket and the bare SSL object.
//
// As with TcpStream, one read and one write may be outstanding at the same
// time, both on the connection's executor (its own context, or a strand).
#pragma once

#include <openssl/ssl.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/net/stream.h"

namespace dorn::net {

class TlsStream {
 public:
  // OpenSSL may hold decrypted bytes that the socket no longer shows, and
  // the socket's bytes are records, not the stream's.
  static constexpr bool readiness_shows_input = false;
  static constexpr bool kernel_moves = false;

  // The SSL object is made from ctx (it keeps its own reference to ctx).
  TlsStream(boost::asio::ip::tcp::socket s, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }

  // Server handshake. already_read: the first bytes of the connection that
  // the caller has taken off the socket, read again by OpenSSL.
  awaitable<error_code> accept(std::string_view already_read = {});
  // Client handshake; set the host check and similar on native_handle() first.
  awaitable<error_code> connect();

  awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec);
  awaitable<std::size_t> write(std::span<const boost::asio::const_buffer> bufs, error_code& ec);
  // One buffer, kept in this coroutine's frame while the write runs.
  awaitable<std::size_t> write(boost::asio::const_buffer buf, error_code& ec) {
    co_return co_await write(std::span<const boost::asio::const_buffer>(&buf, 1), ec);
  }
  // Sends close_notify, then ends the TCP sending side; reading goes on.
  awaitable<void> shutdown_send();
  // Completes at once when OpenSSL holds bytes not yet read; otherwise
  // releases the record buffers and waits for the socket.
  awaitable<void> wait_readable(error_code& ec);
  void release_buffers();
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  template <class Op>
  awaitable<int> drive(Op op, error_code& ec);
  error_code error_for(int ssl_error);
  void set_non_blocking();
  awaitable<bool> write_all(const char* p, std::size_t n, error_code& ec);

  static int bio_write(BIO* b, const char* data, int len);
  static int bio_read(BIO* b, char* out, int len);
  static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::string prefix_;  // already_read, until OpenSSL has taken it
  std::size_t prefix_pos_ = 0;
  error_code socket_error_;  // the last failure of the socket itself
};

static_assert(ByteStream<TlsStream>);

}  // namespace dorn::net
