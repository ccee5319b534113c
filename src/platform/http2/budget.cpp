/*
 * Keeps one process-wide byte total, fed by each connection's count rounded down to 64 KiB steps:
 * 200000 bytes held count as 196608, and the destructor takes a connection's part back.
 */
#include "platform/http2/budget.h"

#include <atomic>

namespace dorn::http2 {
namespace {

std::atomic<std::size_t> total{0};

}  // namespace

std::size_t process_held() { return total.load(std::memory_order_relaxed); }

ConnectionBudget::~ConnectionBudget() {
  if (reported_ > 0) total.fetch_sub(reported_, std::memory_order_relaxed);
}

void ConnectionBudget::report_slow() {
  const std::size_t now = held_ / step * step;
  if (now > reported_) {
    total.fetch_add(now - reported_, std::memory_order_relaxed);
  } else {
    total.fetch_sub(reported_ - now, std::memory_order_relaxed);
  }
  reported_ = now;
}

}  // namespace dorn::http2
