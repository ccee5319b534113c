// The idle connections of one back-end client, and what a back-end can
// observe of them: which connection the next request of an address takes,
// how many stay open, for how long, and when one is given up.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "reverseProxy/backend_connection.h"

namespace dorn::reverseProxy {

// Shared by all requests of its client, on every context: the lock guards
// the list, and a connection belongs to the pool only while it is idle in
// it. Conn is a BackendConnection.
//
// - take: the connection to the address that has been idle the shortest
//   time, one of the requester's own context first (any connection serves
//   a request of any context, but one of its own completes on its own
//   thread); it counts as reused from then on.
// - put: a connection whose exchange completed cleanly. With 2 idle to its
//   address already it is closed instead; with more than `total` idle in
//   all, the one idle longest is closed.
// - an idle connection is closed once it has been idle for idle_timeout
//   (when there is one), and at once when the back-end closes it or sends
//   anything while it is idle.
template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t per_address = 2;

  Pool(std::size_t total, std::optional<Clock::duration> idle_timeout) : total_(total), idle_timeout_(idle_timeout) {}

  std::shared_ptr<Conn> take(std::uint16_t port, const boost::asio::execution_context* home) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(m_);
      auto pick = idle_.rend();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->port != port) continue;
        if (pick == idle_.rend()) pick = it;
        if (&(*it)->stream->socket().get_executor().context() == home) {
          pick = it;
          break;
        }
      }
      if (pick != idle_.rend()) {
        c = *pick;
        idle_.erase(std::next(pick).base());
        c->idle = false;
      }
    }
    if (c) {
      // Ends the idle watch; its handler sees the connection taken.
      boost::system::error_code ignored;
      c->stream->socket().cancel(ignored);
      c->reused = true;
    }
    return c;
  }

  void put(std::shared_ptr<Conn> c) {
    // An idle connection holds no read buffer; the next exchange takes one.
    c->in.release();
    // The close of a refused or evicted connection sends its FIN, the
    // dearest step here: it runs after the lock is let go, so that the
    // other contexts' takes and puts need not wait for it.
    std::shared_ptr<Conn> closing;
    {
      std::lock_guard lock(m_);
      std::size_t same = 0;
      for (const auto& i : idle_) same += i->port == c->port;
      if (same >= per_address) {
        closing = std::move(c);
      } else {
        c->idle = true;
        c->idle_since = Clock::now();
        auto gen = ++c->generation;
        idle_.push_back(c);
        watch(c, gen);
        if (idle_.size() > total_) {
          closing = idle_.front();
          idle_.erase(idle_.begin());
          closing->idle = false;
        }
        if (idle_timeout_ && !timer_armed_) {
          if (!timer_) timer_.emplace(c->stream->socket().get_executor());
          arm(c->idle_since + *idle_timeout_);
        }
      }
    }
    if (closing) closing->stream->close();
  }

  // Closes every idle connection (a client that goes away).
  void close_all() {
    std::lock_guard lock(m_);
    for (auto& c : idle_) {
      c->idle = false;
      c->stream->close();
    }
    idle_.clear();
    if (timer_) timer_->cancel();
  }

  std::size_t idle_count() const {
    std::lock_guard lock(m_);
    return idle_.size();
  }

 private:
  using boost_error = boost::system::error_code;

  // A back-end that closes an idle connection (or talks out of turn)
  // makes it readable; it leaves the pool then. Called with m_ held.
  void watch(const std::shared_ptr<Conn>& c, std::uint64_t gen) {
    c->stream->socket().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                   [self = this->shared_from_this(), c, gen](boost_error ec) {
                                     if (ec == boost::asio::error::operation_aborted) return;
                                     self->on_readable(c, gen, ec);
                                   });
  }

  void on_readable(const std::shared_ptr<Conn>& c, std::uint64_t gen, boost_error ec) {
    std::lock_guard lock(m_);
    // Taken (and maybe returned again) since this watch began: the socket
    // belongs to someone else now.
    if (!c->idle || c->generation != gen) return;
    // The reactor's edge-triggered readiness can report a read event that
    // the last exchange already consumed, once the wait is registered on
    // a busy machine; only a byte or the end of the stream counts.
    if (!ec) {
      const boost_error peeked = peek_one(c->stream->socket());
      if (peeked == boost::asio::error::would_block || peeked == boost::asio::error::try_again) {
        watch(c, gen);
        return;
      }
    }
    std::erase(idle_, c);
    c->idle = false;
    c->stream->close();
  }

  // Called with m_ held.
  void arm(Clock::time_point at) {
    timer_armed_ = true;
    timer_->expires_at(at);
    timer_->async_wait([self = this->shared_from_this()](boost_error) { self->on_expiry(); });
  }

  void on_expiry() {
    std::lock_guard lock(m_);
    auto now = Clock::now();
    while (!idle_.empty() && idle_.front()->idle_since + *idle_timeout_ <= now) {
      auto c = idle_.front();
      idle_.erase(idle_.begin());
      c->idle = false;
      c->stream->close();
    }
    timer_armed_ = false;
    if (!idle_.empty()) arm(idle_.front()->idle_since + *idle_timeout_);
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<Conn>> idle_;  // oldest first
  std::size_t total_;
  std::optional<Clock::duration> idle_timeout_;
  std::optional<boost::asio::steady_timer> timer_;
  bool timer_armed_ = false;
};

}  // namespace dorn::reverseProxy
