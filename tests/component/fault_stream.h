// An in-memory stream with faults, for table tests of the connection code
// that production runs over TCP and TLS streams: the code under test is
// the same template, instantiated with this stream. The test plays the
// peer: it gives the bytes the code reads (and their end, or a reset) and
// looks at what the code wrote. All on one executor, like a connection.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/stream.h"

namespace dorn::test {

// What goes wrong, counted from the stream's first operation. Once an
// operation has failed, every later one of its kind fails too, as on a
// connection that has died.
struct Faults {
  int fail_read = 0;   // the Nth read (1 = the first) fails with a reset; 0: none
  int fail_write = 0;  // the Nth write fails with a broken pipe, nothing of it written
  // Reads bring at most this many bytes each (short reads).
  std::size_t read_piece = SIZE_MAX;
  // The connection resets once this many bytes have been written: the
  // write that crosses the mark is taken up to it and fails (a short
  // write), every later read and write fails.
  std::size_t reset_after_written = SIZE_MAX;
};

class FaultStream {
 public:
  static constexpr bool readiness_shows_input = false;
  static constexpr bool kernel_moves = false;

  // transcript, when given, receives a copy of everything written, for a
  // test whose stream goes with the code that owns it.
  FaultStream(const boost::asio::any_io_executor& ex, Faults faults = {}, std::string* transcript = nullptr)
      : faults_(faults), wake_(ex, boost::asio::steady_timer::time_point::max()), transcript_(transcript) {}

  // ---- the peer's side ----

  // Bytes the code will read, and the end of the stream behind them.
  void peer_send(std::string_view bytes) {
    input_.append(bytes);
    wake();
  }
  void peer_close() {
    peer_closed_ = true;
    wake();
  }
  // The connection is reset: pending and later operations fail.
  void peer_reset() {
    reset_ = true;
    wake();
  }
  const std::string& written() const { return output_; }
  bool closed() const { return closed_; }
  bool shut_down() const { return shut_down_; }
  int reads() const { return reads_; }

  // ---- what the code uses (net::ByteStream) ----

  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, boost::system::error_code& ec) {
    ec = {};
    if (buf.size() == 0) co_return 0;
    ++reads_;
    co_await through_executor();
    for (bool waited = false;; waited = true) {
      if (closed_) {
        // As on a socket: a read pending at the close is aborted.
        ec = waited ? boost::asio::error::operation_aborted : boost::asio::error::bad_descriptor;
        co_return 0;
      }
      if (reset_ || (faults_.fail_read > 0 && reads_ >= faults_.fail_read)) {
        ec = boost::asio::error::connection_reset;
        co_return 0;
      }
      if (read_at_ < input_.size()) {
        std::size_t n = std::min({buf.size(), faults_.read_piece, input_.size() - read_at_});
        std::memcpy(buf.data(), input_.data() + read_at_, n);
        read_at_ += n;
        co_return n;
      }
      if (peer_closed_) {
        ec = boost::asio::error::eof;
        co_return 0;
      }
      co_await wait();
    }
  }

  boost::asio::awaitable<std::size_t> write(std::span<const boost::asio::const_buffer> bufs,
                                            boost::system::error_code& ec) {
    ec = {};
    ++writes_;
    co_await through_executor();
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      co_return 0;
    }
    if (reset_ || shut_down_ || (faults_.fail_write > 0 && writes_ >= faults_.fail_write)) {
      ec = boost::asio::error::broken_pipe;
      co_return 0;
    }
    std::size_t done = 0;
    for (const auto& b : bufs) {
      std::string_view bytes(static_cast<const char*>(b.data()), b.size());
      std::size_t room = faults_.reset_after_written - std::min(faults_.reset_after_written, output_.size());
      output_.append(bytes.substr(0, room));
      if (transcript_) transcript_->append(bytes.substr(0, room));
      done += std::min(room, bytes.size());
      if (bytes.size() > room) {
        reset_ = true;
        wake();
        ec = boost::asio::error::connection_reset;
        co_return done;
      }
    }
    co_return done;
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf, boost::system::error_code& ec) {
    co_return co_await write(std::span<const boost::asio::const_buffer>(&buf, 1), ec);
  }

  boost::asio::awaitable<void> shutdown_send() {
    shut_down_ = true;
    co_return;
  }

  boost::asio::awaitable<void> wait_readable(boost::system::error_code& ec) {
    ec = {};
    while (!closed_ && !reset_ && !peer_closed_ && read_at_ == input_.size()) co_await wait();
    if (closed_) ec = boost::asio::error::operation_aborted;
  }

  void release_buffers() {}

  void close() {
    closed_ = true;
    wake();
  }

 private:
  // A socket operation completes through its executor's queue even when it
  // finds its bytes at once, so that other tasks of the connection run in
  // between; so does every operation here.
  boost::asio::awaitable<void> through_executor() {
    co_await boost::asio::post(wake_.get_executor(), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> wait() {
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void wake() { wake_.cancel(); }

  Faults faults_;
  boost::asio::steady_timer wake_;
  std::string* transcript_;
  std::string input_;
  std::size_t read_at_ = 0;
  std::string output_;
  bool peer_closed_ = false;
  bool reset_ = false;
  bool closed_ = false;
  bool shut_down_ = false;
  int reads_ = 0;
  int writes_ = 0;
};

static_assert(net::ByteStream<FaultStream>);

}  // namespace dorn::test
