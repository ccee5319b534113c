/*
 * Judges a PING by its gap from the one before, so the first on a connection counts no strike.
 */
#include "platform/rpc/ping_policy.h"

namespace dorn::rpc {

bool PingPolicy::on_ping(Clock::time_point now, bool calls_open) {
  if (sent_since_ping_) {
    sent_since_ping_ = false;
    strikes_ = 0;
  } else if (had_ping_) {
    if (now - last_ping_ < (calls_open ? with_calls_ : idle_)) ++strikes_;
  }
  had_ping_ = true;
  last_ping_ = now;
  return strikes_ > 2;
}

}  // namespace dorn::rpc
