// How an HTTP/1.x connection notices that its client has gone while the
// handler runs: once the request body has been read, it keeps reading the
// connection in the background. A byte that arrives stays buffered for the
// next request; the end of the stream or a failure fires the request's
// client-gone notification.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "platform/memory/exact_allocator.h"
#include "platform/net/stream.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

template <class S>
class ProxyHttp1Connection;

// Fired once when the client has gone away or serving the request ended.
// Shared with the waiters, since a handler's watcher task may outlive the
// request by a moment.
struct GoneState {
  explicit GoneState(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  void fire() {
    if (fired) return;
    fired = true;
    timer.cancel();
    if (auto* fn = std::exchange(callback, nullptr)) fn->client_gone();
  }
  boost::asio::steady_timer timer;
  bool fired = false;
  GoneCallback* callback = nullptr;
};

// The watch of one connection. Where the stream's readiness shows what a
// read would find (plain TCP), one wait for it serves twice: during an
// exchange it watches for a client that goes away, and once the answer is
// out it goes on as the wait for the next request; a wait costs the
// reactor a system call to arm it, and the one of the exchange is not
// thrown away at its end; and while no request is served the connection
// runs no coroutine at all: the wait's handler starts one when the client
// sends. Any other stream (TLS, which may hold decrypted bytes the socket
// no longer shows) is watched by a read task.
template <class S>
class ClientGoneWatch {
 public:
  explicit ClientGoneWatch(ProxyHttp1Connection<S>& c) : c_(c) {}

  // Starts watching for the end of the stream, unless bytes of a next
  // request are here already (the client has not gone) or the connection
  // is being handed out.
  void start() {
    if (running_ || c_.handing_out_ || !c_.in_.empty() || !c_.stream_ || !c_.gone_) return;
    if constexpr (S::readiness_shows_input) {
      if (!ready_) wait();
    } else {
      running_ = true;
      boost::asio::co_spawn(c_.waits_->ex, read(c_.gone_),
                            boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                              running_ = false;
                              c_.waits_->wake(c_.waits_->watch);
                            }));
    }
  }

  // Whether the watch is a wait on the socket's readiness, which goes on
  // after the exchange as the wait for the next request; a read task is
  // stopped once the exchange is over.
  static constexpr bool waits_on_readiness = S::readiness_shows_input;

  // Ends the watch of either kind (at the end of an exchange, before a
  // take-over, or before the connection goes away: the wait's handler
  // refers to it).
  awaitable<void> stop() {
    if (!running_) co_return;
    cancel_.emit(boost::asio::cancellation_type::terminal);
    while (running_) co_await wait_done();
  }

  // The wait for the next request of a readiness watch:
  //   watch.expect_next();
  //   if (watch.pending()) <end the serving coroutine: the wait's handler
  //                         calls the connection's wake() once it is over>
  //   error_code ec = watch.next_ready();
  // ec is set when the stream has ended instead.
  void expect_next() {
    // The exchange's wait may still be pending, or have seen the next
    // request already.
    if (!ready_) wait();
  }
  bool pending() const { return running_; }
  // Only while a coroutine serves the connection (its waits exist).
  auto wait_done() { return c_.waits_->watch_timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
  error_code next_ready() {
    error_code ec = ready_ ? wait_ec_ : error_code(boost::asio::error::operation_aborted);
    ready_ = false;
    wait_ec_ = {};
    return ec;
  }

 private:
  // The read task: waiting first costs no system call (a read would try at
  // once and fail) and no buffer while the client stays quiet, which is the
  // common case.
  awaitable<void> read(std::shared_ptr<GoneState> gone) {
    error_code ec;
    co_await c_.stream_->wait_readable(ec);
    if (!ec) co_await c_.fill(ec);
    // A byte that arrived stays in the buffer for the next request; the end
    // of the stream or a failure means the client has gone.
    if (ec && ec != boost::asio::error::operation_aborted) gone->fire();
  }

  void wait() {
    if (running_) return;
    running_ = true;
    // The wait's operation is allocated for its own size: an idle
    // connection holds it for as long as it stays idle. It holds a share
    // in the connection's life, which is all that keeps an idle one.
    c_.stream_->socket().async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        boost::asio::bind_cancellation_slot(
            cancel_.slot(),
            boost::asio::bind_allocator(memory::ExactAllocator<void>(),
                                        [this, hold = typename ProxyHttp1Connection<S>::Hold(&c_)](error_code ec) {
                                          on_readable(ec);
                                        })));
  }

  void on_readable(error_code ec) {
    running_ = false;
    if (!c_.waits_) {
      // Idle, with no coroutine: the next request, or the end of the
      // stream, is here (or the wait failed, which the coroutine that
      // starts now takes as the end).
      ready_ = true;
      wait_ec_ = ec;
      c_.wake();
      return;
    }
    c_.waits_->wake(c_.waits_->watch);
    if (ec == boost::asio::error::operation_aborted) return;
    if (!c_.gone_ || c_.gone_->fired) {
      // Between requests: the next one, or the end of the stream, is here.
      ready_ = true;
      wait_ec_ = ec;
      return;
    }
    // During an exchange only the end of the stream (or a failure) counts;
    // bytes of a next request stay in the socket for it.
    if (!ec) {
      auto& s = c_.stream_->socket();
      if (!s.non_blocking()) s.non_blocking(true, ec);
      char byte;
      if (!ec) s.receive(boost::asio::buffer(&byte, 1), boost::asio::ip::tcp::socket::message_peek, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        // The edge of bytes the last read had already taken.
        wait();
        return;
      }
    }
    ready_ = true;
    if (ec) {
      wait_ec_ = ec == boost::asio::error::eof ? error_code() : ec;
      c_.gone_->fire();
    }
  }

  ProxyHttp1Connection<S>& c_;
  bool running_ = false;  // the read task runs, or the wait is pending
  bool ready_ = false;    // the wait completed: a read would not wait
  error_code wait_ec_;    // how it failed
  boost::asio::cancellation_signal cancel_;
};

}  // namespace dorn::reverseProxy
