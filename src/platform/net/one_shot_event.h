// An event that is set once and waited for by the tasks of one request or
// connection, which all run on one executor (so it needs no lock).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace dorn::net {

class OneShotEvent {
 public:
  explicit OneShotEvent(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }

  boost::asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // True when the event was set before d passed.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) {
    if (set_) co_return true;
    timer_.expires_after(d);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_return set_;
  }

 private:
  bool set_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace dorn::net
