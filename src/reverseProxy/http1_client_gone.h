// How an HTTP/1.x connection notices that its client has gone while the
// handler runs: once the request body has been read, it keeps reading the
// connection in the background. A byte that arrives stays buffered for the
// next request; the end of the stream or a failure fires the request's
// client-gone notification.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <memory>
#include <utility>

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
// thrown away at its end. Any other stream (TLS, which may hold decrypted
// bytes the socket no longer shows) is watched by a read task.
template <class S>
class ClientGoneWatch {
 public:
  ClientGoneWatch(ProxyHttp1Connection<S>& c, const boost::asio::any_io_executor& ex)
      : c_(c), done_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Starts watching for the end of the stream, unless bytes of a next
  // request are here already (the client has not gone) or the connection
  // is being handed out.
  void start() {
    if (running_ || c_.handing_out_ || !c_.in_.empty() || !c_.stream_ || !c_.gone_) return;
    if constexpr (S::readiness_shows_input) {
      if (!ready_) wait();
    } else {
      running_ = true;
      boost::asio::co_spawn(done_.get_executor(), read(c_.gone_),
                            boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                              running_ = false;
                              done_.cancel();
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

  // The wait for the next request of a readiness watch, run in the
  // connection's own frame so that it costs no coroutine of its own:
  //   watch.expect_next();
  //   while (watch.pending()) co_await watch.wait_next();
  //   error_code ec = watch.next_ready();
  // ec is set when the stream has ended instead.
  void expect_next() {
    // The exchange's wait may still be pending, or have seen the next
    // request already.
    if (!ready_) wait();
  }
  bool pending() const { return running_; }
  // The connection's wait for the next request while the wait is pending.
  // It resumes from the wait's own completion, not through a posted timer:
  // the request is served in the turn of the context that saw it come,
  // among the back-end answers of that turn, not after all of them (which
  // would take the pool's idle connections before any of its requests
  // could find one).
  auto wait_next() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto h) { pending_slot_->waiter.emplace(std::move(h)); }, boost::asio::use_awaitable);
  }
  auto wait_done() { return done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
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

  // Where wait_next keeps the connection's coroutine. The pending wait
  // owns it, so that a wait destroyed without completing (its context goes
  // away) takes the coroutine with it; the watch holds it in between.
  struct NextSlot {
    std::optional<typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type> waiter;
  };

  void wait() {
    if (running_) return;
    running_ = true;
    if (!slot_) slot_ = std::make_unique<NextSlot>();
    pending_slot_ = slot_.get();
    c_.stream_->socket().async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        boost::asio::bind_cancellation_slot(cancel_.slot(), [this, slot = std::move(slot_)](error_code ec) mutable {
          slot_ = std::move(slot);
          pending_slot_ = nullptr;
          on_readable(ec);
          // A wait armed again carries the slot on; else the waiter goes
          // on here, as the last step, since it may end the connection.
          if (running_ || !slot_->waiter) return;
          auto waiter = std::move(*slot_->waiter);
          slot_->waiter.reset();
          std::move(waiter)();
        }));
  }

  void on_readable(error_code ec) {
    running_ = false;
    done_.cancel();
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
  boost::asio::steady_timer done_;
  std::unique_ptr<NextSlot> slot_;    // while no wait is pending
  NextSlot* pending_slot_ = nullptr;  // the pending wait's
};

}  // namespace dorn::reverseProxy
