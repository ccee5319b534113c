/*
 * Measures one round trip at a time: on_data() opens a sample and adds to it, and on_ack() closes
 * it and may raise window_.
 */
#include "platform/rpc/bandwidth_estimate.h"

#include <algorithm>

namespace dorn::rpc {

bool BandwidthEstimate::on_data(std::size_t bytes, const http2::ConnectionBudget& budget) {
  if (window_ >= max_window || !budget.within()) return false;
  const bool start = !pinging_;
  if (start) {
    pinging_ = true;
    sample_ = 0;
    sent_ = Clock::now();
  }
  sample_ += bytes;
  return start;
}

std::int32_t BandwidthEstimate::on_ack(const http2::ConnectionBudget& budget) {
  if (!pinging_) return 0;
  pinging_ = false;
  if (!budget.within()) return 0;
  const double rtt = std::max(std::chrono::duration<double>(Clock::now() - sent_).count(), 1e-6);
  // At the initial window of 65535 the sample must reach 43690 bytes; one of 50000 then raises the
  // window to 100000, unless the bandwidth fell.
  if (sample_ < static_cast<std::size_t>(window_) * 2 / 3) return 0;
  const double bandwidth = static_cast<double>(sample_) / rtt;
  if (bandwidth < bandwidth_max_) return 0;
  bandwidth_max_ = bandwidth;
  const auto grown = static_cast<std::int32_t>(std::min<std::size_t>(sample_ * 2, max_window));
  if (grown <= window_) return 0;
  window_ = grown;
  return window_;
}

}  // namespace dorn::rpc
