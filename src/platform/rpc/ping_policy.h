// What the RPC server allows of a client's PINGs: one per interval while
// it has sent nothing in between (a shorter interval while calls are
// open), and two strikes against it; the third strike ends the connection
// with GOAWAY ENHANCE_YOUR_CALM "too_many_pings".
#pragma once

#include <chrono>

namespace dorn::rpc {

class PingPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  PingPolicy(Clock::duration min_interval_with_calls, Clock::duration min_interval_idle)
      : with_calls_(min_interval_with_calls), idle_(min_interval_idle) {}

  // Headers, data or a status went out: the next PING clears the strikes
  // and counts none itself.
  void on_answer_sent() { sent_since_ping_ = true; }

  // A client PING at `now`. True when the strikes are past the limit: the
  // connection is to end (and stays so for every later PING).
  bool on_ping(Clock::time_point now, bool calls_open);

 private:
  Clock::duration with_calls_;
  Clock::duration idle_;
  bool sent_since_ping_ = false;
  bool had_ping_ = false;
  int strikes_ = 0;
  Clock::time_point last_ping_{};
};

}  // namespace dorn::rpc
