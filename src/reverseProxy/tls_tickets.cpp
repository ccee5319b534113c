/*
 * Keeps the keys newest first, so rotation inserts at the front and expiry pops from the back.
 * Both lookups return copies, which stay usable after the stored key is dropped.
 */
#include "reverseProxy/tls_tickets.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace dorn::reverseProxy {

namespace {

TicketKeys::Key make_key(TicketKeys::Clock::time_point now) {
  TicketKeys::Key k;
  if (RAND_bytes(k.name.data(), k.name.size()) != 1 || RAND_bytes(k.aes.data(), k.aes.size()) != 1 ||
      RAND_bytes(k.hmac.data(), k.hmac.size()) != 1)
    throw std::runtime_error("no random bytes for session ticket keys");
  k.created = now;
  return k;
}

}  // namespace

TicketKeys::TicketKeys(Clock::time_point now) { keys_.push_back(make_key(now)); }

TicketKeys::Key TicketKeys::current(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Rotating before expiring lets a sole key idle for 8 days be replaced, then dropped.
  if (now - keys_.front().created >= rotation) keys_.insert(keys_.begin(), make_key(now));
  expire(now);
  return keys_.front();
}

std::optional<TicketKeys::Key> TicketKeys::find(const unsigned char* name, bool& newest, Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (std::memcmp(keys_[i].name.data(), name, keys_[i].name.size()) != 0) continue;
    // Still needed after expire, which spares the last key however old.
    if (now - keys_[i].created >= lifetime) return std::nullopt;
    newest = i == 0;
    return keys_[i];
  }
  return std::nullopt;
}

// The caller holds mu_. One key always remains, so front() is valid.
void TicketKeys::expire(Clock::time_point now) {
  while (keys_.size() > 1 && now - keys_.back().created >= lifetime) keys_.pop_back();
}

}  // namespace dorn::reverseProxy
