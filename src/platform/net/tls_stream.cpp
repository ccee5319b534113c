#include "platform/net/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace dorn::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

int clamp_len(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

int TlsStream::bio_write(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  error_code ec;
  std::size_t n = self->socket_.write_some(asio::buffer(data, static_cast<std::size_t>(len)), ec);
  if (!ec) return static_cast<int>(n);
  if (would_block(ec)) {
    BIO_set_retry_write(b);
  } else {
    self->socket_error_ = ec;
  }
  return -1;
}

int TlsStream::bio_read(BIO* b, char* out, int len) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (self->prefix_pos_ < self->prefix_.size()) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), self->prefix_.size() - self->prefix_pos_);
    std::memcpy(out, self->prefix_.data() + self->prefix_pos_, n);
    self->prefix_pos_ += n;
    if (self->prefix_pos_ == self->prefix_.size()) {
      std::string().swap(self->prefix_);
      self->prefix_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  error_code ec;
  std::size_t n = self->socket_.read_some(asio::buffer(out, static_cast<std::size_t>(len)), ec);
  if (!ec) return static_cast<int>(n);
  if (ec == asio::error::eof) return 0;
  if (would_block(ec)) {
    BIO_set_retry_read(b);
  } else {
    self->socket_error_ = ec;
  }
  return -1;
}

long TlsStream::bio_ctrl(BIO*, int cmd, long, void*) {
  // OpenSSL flushes after each flight; our writes go straight to the socket.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

namespace {

BIO_METHOD* make_method(int (*wr)(BIO*, const char*, int), int (*rd)(BIO*, char*, int),
                        long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dorn tcp");
  if (m == nullptr) throw std::bad_alloc();
  BIO_meth_set_write(m, wr);
  BIO_meth_set_read(m, rd);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return m;
}

}  // namespace

TlsStream::TlsStream(tcp::socket s, SSL_CTX* ctx) : socket_(std::move(s)) {
  static BIO_METHOD* const method = make_method(&bio_write, &bio_read, &bio_ctrl);
  set_non_blocking();
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* b = BIO_new(method);
  if (b == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);
  // Take whatever the socket holds in one read instead of a header and then
  // a body per record: half the receive calls for small records.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::set_non_blocking() {
  // Asio keeps the mode it set, so a socket already switched (by the
  // listener, or by the dial that opened it) costs no second system call.
  if (!socket_.is_open() || socket_.non_blocking()) return;
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

error_code TlsStream::error_for(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (socket_error_) return socket_error_;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return ssl_error == SSL_ERROR_SYSCALL ? error_code(asio::ssl::error::stream_truncated) : error_code(asio::error::eof);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

template <class Op>
awaitable<int> TlsStream::drive(Op op, error_code& ec) {
  for (;;) {
    // The error queue is per thread and nothing suspends between the call
    // and reading its outcome, so a concurrent read and write cannot mix.
    ERR_clear_error();
    socket_error_.clear();
    int r = op();
    if (r > 0) {
      ec.clear();
      co_return r;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto [werr] = co_await socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                                use_tuple);
      if (werr) {
        ec = werr;
        co_return 0;
      }
      continue;
    }
    ec = error_for(e);
    co_return 0;
  }
}

awaitable<error_code> TlsStream::accept(std::string_view already_read) {
  prefix_.assign(already_read);
  prefix_pos_ = 0;
  SSL_set_accept_state(ssl_);
  error_code ec;
  co_await drive([this] { return SSL_do_handshake(ssl_); }, ec);
  co_return ec;
}

awaitable<error_code> TlsStream::connect() {
  // The socket may have been opened by its connect after construction.
  set_non_blocking();
  SSL_set_connect_state(ssl_);
  error_code ec;
  co_await drive([this] { return SSL_do_handshake(ssl_); }, ec);
  co_return ec;
}

awaitable<std::size_t> TlsStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  if (buf.size() == 0) {
    ec.clear();
    co_return 0;
  }
  int n = co_await drive([this, buf] { return SSL_read(ssl_, buf.data(), clamp_len(buf.size())); }, ec);
  co_return static_cast<std::size_t>(n > 0 ? n : 0);
}

awaitable<bool> TlsStream::write_all(const char* p, std::size_t left, error_code& ec) {
  while (left > 0) {
    int len = clamp_len(left);
    // Without partial writes SSL_write returns only when all of len is sent
    // (or fails); a retry after WANT_WRITE repeats the same call.
    int n = co_await drive([this, p, len] { return SSL_write(ssl_, p, len); }, ec);
    if (n <= 0) co_return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  co_return true;
}

awaitable<std::size_t> TlsStream::write(std::span<const asio::const_buffer> bufs, error_code& ec) {
  ec.clear();
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (total == 0) co_return 0;

  // Small pieces (a head and its first body bytes) are joined so that they
  // leave in one record and one send.
  constexpr std::size_t join_limit = 16 * 1024;
  if (bufs.size() > 1 && total <= join_limit) {
    std::string joined;
    joined.reserve(total);
    for (const auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
    bool ok = co_await write_all(joined.data(), joined.size(), ec);
    if (!ok) co_return 0;
    co_return total;
  }
  std::size_t done = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    bool ok = co_await write_all(static_cast<const char*>(b.data()), b.size(), ec);
    if (!ok) co_return done;
    done += b.size();
  }
  co_return done;
}

awaitable<void> TlsStream::shutdown_send() {
  error_code ec;
  // 0 from SSL_shutdown: our close_notify is out, the peer's not yet read;
  // that is all a one-sided shutdown needs.
  co_await drive(
      [this] {
        int r = SSL_shutdown(ssl_);
        return r >= 0 ? 1 : r;
      },
      ec);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> TlsStream::wait_readable(error_code& ec) {
  ec.clear();
  if (prefix_pos_ < prefix_.size() || SSL_has_pending(ssl_) == 1) co_return;
  release_buffers();
  auto [werr] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
  ec = werr;
}

void TlsStream::release_buffers() {
  // Unread plaintext points into the read buffer, and OpenSSL releases
  // before 3.0.14 freed it all the same; bytes still waiting keep it here.
  if (SSL_has_pending(ssl_) == 1) return;
  // Fails (and keeps them) while a record is half written; a read waiting
  // for its first byte allocates them again when it resumes.
  SSL_free_buffers(ssl_);
}

void TlsStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace dorn::net
