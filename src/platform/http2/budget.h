// The bytes an HTTP/2 connection holds on its peer's behalf: answer bytes
// queued for it, request messages not yet complete. Each connection has a
// budget of its own, and all of them together a ceiling for the process.
// Over either, the protocol on top applies HTTP/2's own back-pressure (it
// returns no flow-control credit, or stops reading what it would queue)
// until the count is back within; a peer within the budget sees nothing of
// it.
#pragma once

#include <cstddef>

namespace dorn::http2 {

// What the connections of the process may hold together: sixteen RPC
// connections at their full budget, thirty-two of the proxy's. Past it
// each connection is held to its floor (one call's worth on the RPC port,
// one write per stream on the proxy), which it keeps whatever the others
// hold, so that no connection can stall another.
inline constexpr std::size_t process_ceiling = 512 * 1024 * 1024;

// What all connections hold now, as far as they have reported it (in steps
// of 64 KiB per connection, so that small exchanges write nothing shared).
std::size_t process_held();

// One connection's count. Not thread-safe: the connection's executor alone
// uses it.
class ConnectionBudget {
 public:
  // Within the budget while the connection holds at most `limit` and the
  // process at most process_ceiling, or the connection at most `floor`.
  ConnectionBudget(std::size_t limit, std::size_t floor) : limit_(limit), floor_(floor) {}
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  void add(std::size_t n) {
    held_ += n;
    report();
  }
  void remove(std::size_t n) {
    held_ -= n;
    report();
  }

  std::size_t held() const { return held_; }
  bool within() const { return held_ <= floor_ || (held_ <= limit_ && process_held() <= process_ceiling); }

 private:
  void report() {
    if (held_ / step != reported_ / step) report_slow();
  }
  void report_slow();

  static constexpr std::size_t step = 64 * 1024;
  std::size_t limit_;
  std::size_t floor_;
  std::size_t held_ = 0;
  std::size_t reported_ = 0;  // the part of held_ in the process total
};

}  // namespace dorn::http2
