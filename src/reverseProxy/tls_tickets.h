// Session ticket keys of one TLS listener: made at start, a new one every
// 24 hours, each accepted for 7 days from its creation. Rotation happens
// when a ticket is issued or checked, so no timer runs while idle. Safe
// for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace dorn::reverseProxy {

class TicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  struct Key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> aes;
    std::array<unsigned char, 32> hmac;
    Clock::time_point created;
  };
  static constexpr auto rotation = std::chrono::hours(24);
  static constexpr auto lifetime = std::chrono::hours(24 * 7);

  explicit TicketKeys(Clock::time_point now = Clock::now());

  // The key for a new ticket.
  Key current(Clock::time_point now = Clock::now());

  // The key of that name while it is accepted; newest tells whether it is
  // the key new tickets get (otherwise a fresh ticket should replace it).
  std::optional<Key> find(const unsigned char* name, bool& newest, Clock::time_point now = Clock::now());

 private:
  void expire(Clock::time_point now);

  std::mutex mu_;
  std::vector<Key> keys_;  // newest first
};

}  // namespace dorn::reverseProxy
